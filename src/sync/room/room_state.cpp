/*
 * Reports and stops the sessions listed in the shared room state, holding its mutex throughout.
 * Stopping only raises flags; the sessions take their own entries out.
 */
#include "sync/room/room_api.hpp"

namespace ovik::sync {

RoomSnapshot room_status(RoomState& state) {
    RoomSnapshot out;
    std::lock_guard hold(state.mu);
    for (const auto& s : state.sessions)
        if (s.peer_device) out.peers.emplace_back(*s.peer_device, s.peer_name);
    out.note = state.last_note;
    // The first match wins: a connected peer hides a waiting room, and a waiting room hides an old
    // note, which is still handed over in `note`.
    if (!out.peers.empty()) out.room = "connected";
    else if (state.room_vault && state.hosting) out.room = "waiting";
    else if (!state.last_note) out.room = "off";
    else out.room = "error";
    return out;
}

void room_stop_device(RoomState& state, const std::string& device) {
    std::lock_guard hold(state.mu);
    for (auto& s : state.sessions)
        if (s.peer_device == device && s.stop) s.stop->store(true);
}

void room_stop_all(RoomState& state) {
    std::lock_guard hold(state.mu);
    if (state.room_stop) state.room_stop->store(true);
    for (auto& s : state.sessions)
        if (s.stop) s.stop->store(true);
}

}  // namespace ovik::sync
