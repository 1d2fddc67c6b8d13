#pragma once
// One room session: a live session over a room link, listed in the room state while it runs,
// stopped by its own flag, which a watcher keeps in step with the room task's flag.
#include <memory>

#include "core/runtime.hpp"
#include "sync/peer/peer_link.hpp"
#include "sync/room/room_api.hpp"

namespace ovik::sync {

// The note a live session's end leaves, after the session's entry is gone.
void room_session_noted(RoomState& state, const LiveEnd& end);

core::Task<void> room_session(RoomCtx ctx, std::unique_ptr<PeerLink> link, LiveStop parent);

}  // namespace ovik::sync
