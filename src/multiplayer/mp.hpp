#pragma once
// The hosted multiplayer table and the one guest session. Both empty at start.
//
// `Mp` holds the running host or nothing behind one mutex; nothing else is kept in it. The
// running host's shared state is reached with mp_shared, which releases `Mp` at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "multiplayer/guest/guest_state.hpp"

namespace ovik::core {
class ListenerHandle;
}  // namespace ovik::core

namespace ovik::multiplayer {

class HostState;
struct PortMapState;
struct RelayRun;

struct Running {
    std::string fingerprint;
    std::shared_ptr<core::ListenerHandle> handle;
    std::shared_ptr<HostState> host;
    std::shared_ptr<PortMapState> map;
    std::shared_ptr<RelayRun> relay;  // only when the relay carries the table
    std::uint16_t port = 0;
};

class Mp {
public:
    static constexpr std::string_view state_key = "mp";

    // The running host, or null (a copy of the shared record).
    std::shared_ptr<Running> running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::shared_ptr<Running> take() {
        std::lock_guard lock(mutex_);
        if (running_) stopped_server_ = running_->handle;
        return std::move(running_);
    }
    // The server of the last host taken, until a start has waited for its listener to close.
    std::shared_ptr<core::ListenerHandle> take_stopped_server() {
        std::lock_guard lock(mutex_);
        return std::move(stopped_server_);
    }
    void store(std::shared_ptr<Running> r) {
        std::lock_guard lock(mutex_);
        running_ = std::move(r);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Running> running_;
    std::shared_ptr<core::ListenerHandle> stopped_server_;
};

// The running host's shared state; fails with "not_hosting" when nothing runs.
std::shared_ptr<HostState> mp_shared(const Mp& mp);

}  // namespace ovik::multiplayer
