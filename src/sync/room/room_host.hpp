#pragma once
// Hosting the relay room: the host connection's control messages read beside the wait for
// joiners, an accept task per joiner, the relay's closings, a re-opening after a dropped
// connection and the end once nobody needs the room.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/runtime.hpp"
#include "multiplayer/relay/relay_ws.hpp"
#include "sync/room/room_api.hpp"

namespace ovik::sync {

inline constexpr const char* kRoomCapText = "Today's sync allowance through Qel is used up; it starts again tomorrow.";

enum class HostEnd : std::uint8_t { Done, Failed, Retry, Rehost };
struct HostOutcome {
    HostEnd end = HostEnd::Done;
    std::string failure;
};

// Whether the room task should end: its stop, the program's end or another open vault.
bool room_stop_asked(const RoomCtx& ctx, const LiveStop& stop, const std::string& vault);
// Sleeps in short steps, so a stop ends the pause.
core::Task<void> room_pause(RoomCtx ctx, LiveStop stop, std::chrono::milliseconds total);
// Sets `hosting` (clearing the note when it starts) and tells the page.
void room_hosting_set(const RoomCtx& ctx, bool on);

// Waits as host on `first` and the connections that replace it: Done, Failed with its text, or
// Retry after "replaced". Ends with `hosting` false.
core::Task<HostOutcome> room_host_wait(RoomCtx ctx, multiplayer::RelayWs first, RoomKeys keys, LiveStop stop, std::string vault);

}  // namespace ovik::sync
