#pragma once
// Starting, stopping and describing the phone server, and noticing that the machine's
// addresses changed since the start.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_server.hpp"

namespace ovik::remote {

inline constexpr auto kStopGrace = std::chrono::seconds(2);

// Everything a start needs besides its arguments (tests inject the addresses and the folder).
struct RemoteStartEnv {
    core::Runtime* rt = nullptr;
    RemoteEnv shared;
    std::string folder;  // the certificate folder
    std::function<std::vector<platform::InterfaceAddress>()> addresses = platform::vpn_addresses;
    std::optional<std::string> host = computer_name_default();
    RemoteServerLimits limits;
    RelayTimeouts relay;
    db::Db* db = nullptr;
    PictureSources pictures;  // none in tests that serve no pictures
    core::HttpEngine* http = nullptr;  // the companion-site fetch; none: not served
    std::string site_api;  // the companion site's API base

    static std::optional<std::string> computer_name_default();
};

struct RemoteStartArgs {
    std::uint16_t port = 0;
    std::optional<RemotePersisted> saved;
    std::optional<bool> cache_avatars;
    std::optional<std::uint64_t> unlock_minutes;
    std::optional<bool> vault_open;
    std::optional<bool> pin_keyboard;
};

core::Task<RemoteInfo> remote_start_with(Remote& remote, RemoteStartEnv env, RemoteStartArgs args);
// Takes the running server out and tells it to end within the grace; the not-running record.
RemoteInfo remote_stop(Remote& remote);
RemoteInfo remote_status(Remote& remote);
core::Task<bool> remote_addresses_changed_with(Remote& remote, core::Runtime& rt,
                                               std::function<std::vector<platform::InterfaceAddress>()> addresses);

// The status record of a running server; the caller holds the RemoteShared lock.
RemoteInfo remote_info_build(const RemoteServer& server, const RemoteShared& shared);
// "https://<ip>:<port>/" for the unlabelled addresses, then localhost; the labelled ones apart.
std::vector<std::string> remote_urls(const std::vector<platform::InterfaceAddress>& list, std::uint16_t port);
std::vector<VpnUrl> remote_vpn_urls(const std::vector<platform::InterfaceAddress>& list, std::uint16_t port);

}  // namespace ovik::remote
