#pragma once
// Starting, stopping, describing and resetting the hosted table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "multiplayer/host/host_state.hpp"
#include "multiplayer/mp.hpp"
#include "multiplayer/portmap/portmap.hpp"
#include "multiplayer/relay/relay.hpp"
#include "multiplayer/host/server.hpp"

namespace ovik::multiplayer {

struct MpStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string fingerprint;
    nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
    std::vector<Guest> guests;
    std::vector<std::string> online;
    std::vector<JoinOffer> pending;
    std::vector<Invite> invites;
    std::optional<MapStatus> map;
    std::optional<RelayStatus> relay;
    std::optional<HostState::VoteView> vote;
};
void to_json(nlohmann::ordered_json& j, const MpStatus& s);

// Everything a start needs besides its arguments.
struct StartEnv {
    HostEnv host;
    std::string folder;  // the multiplayer folder
    std::shared_ptr<PortMapper> mapper;
    ServerLimits limits;
    RelayTiming relay;
    std::function<std::string()> relay_base;  // relay_base_url when empty
};

core::Task<MpStatus> mp_start_with(Mp& mp, StartEnv env, std::uint16_t port, std::vector<Guest> guests,
                                   std::vector<Invite> invites, bool open_port, std::optional<RelayArgs> relay);

struct TornDown {
    std::shared_ptr<PortMapper> mapper;
    std::optional<MapRecord> record;
    std::optional<std::uint16_t> pinhole;
};
// Takes the running host out and ends it; nothing when none ran.
std::optional<TornDown> mp_teardown(Mp& mp, core::Runtime& rt);
void mp_stop(Mp& mp, core::Runtime& rt);
MpStatus mp_status(const Mp& mp);
void mp_reset_cert(const Mp& mp, const std::string& folder);
// The exit path: streams get half a second, the mapping's deletion at most 4 s. Blocks the
// calling thread (never a runtime thread).
void mp_exit_teardown(Mp& mp, core::Runtime& rt);

}  // namespace ovik::multiplayer
