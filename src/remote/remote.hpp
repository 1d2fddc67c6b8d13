#pragma once
// The remote-access server's managed state: one lock over the running server's record, empty
// while remote access is off, and the relock the vault switch leaves for the next start.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote_state.hpp"

namespace ovik::core {
class ListenerHandle;
}  // namespace ovik::core

namespace ovik::remote {

struct RemoteServer {
    std::string fingerprint;
    std::vector<std::string> urls;
    std::vector<VpnUrl> vpn_urls;
    std::vector<std::string> address_texts;  // sorted by byte value
    std::shared_ptr<core::ListenerHandle> handle;
    std::shared_ptr<RemoteShared> shared;
    std::uint16_t port = 0;
};

class Remote {
public:
    static constexpr std::string_view state_key = "remote";

    // The running server's record is read and replaced under this lock; its RemoteShared has
    // a lock of its own, always taken after this one.
    std::mutex mutex;
    std::optional<RemoteServer> server;
    // The last server stopped, until a start has waited for its listener to close.
    std::shared_ptr<core::ListenerHandle> stopped_server;
    // Set by the vault switch; applied and cleared by the next start with the vault open.
    std::atomic<bool> relock_pending{false};

    // What the desktop page shows, claimed for 90 s; outlives the server's starts and stops.
    std::mutex claim_mutex;
    std::vector<std::string> claim_keys;
    std::uint64_t claim_until = 0;
};

// A handle on the running server's state, or none.
std::shared_ptr<RemoteShared> current_shared(Remote& remote);

// Every phone must enter the PIN again: sets relock_pending, then relocks the devices of a
// running server, drops its leases and raises remote://state. For the vault switch.
void remote_relock_all(Remote& remote);

}  // namespace ovik::remote
