#pragma once
// How a link's owner (the direct link, the relay room) runs the live session over it without
// knowing what the session needs of the application: the application sets `SyncState::live_run`.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "sync/peer/peer_link.hpp"

namespace ovik::sync {

// How a live session ended: an error text, or the items that did not sync (possibly none).
struct LiveEnd {
    std::optional<std::string> error;
    std::vector<std::string> problems;
    bool vault_changed = false;  // it ended because the open vault changed
};

// How a session that failed with `e` ended.
inline LiveEnd live_end_failed(const std::exception& e) {
    return {error_text(e), {}, dynamic_cast<const VaultChanged*>(&e) != nullptr};
}

// Set by the link's owner to end the session; the session watches it.
using LiveStop = std::shared_ptr<std::atomic<bool>>;

// Called once the session knows which device the peer is (device id, display name).
using PeerKnown = std::function<void(const std::string& device, const std::string& name)>;

// Runs one live session over `link` until it ends. Not a coroutine itself: it returns the
// session's task, which owns everything it was given.
using LiveRun = std::function<core::Task<LiveEnd>(std::unique_ptr<PeerLink> link, LiveStop stop, PeerKnown known)>;

}  // namespace ovik::sync
