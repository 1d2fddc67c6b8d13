#pragma once
// The relay's control messages to a host: {"open": room, expires}, {"conn": name} and
// {"closing": reason}, each as an object or an array of its fields.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "multiplayer/relay/relay_ws.hpp"

namespace ovik::multiplayer {

struct RelayCtl {
    std::string kind;  // "open", "conn", "closing"
    std::string room;
    std::uint64_t expires = 0;
    std::string conn;
    std::string reason;
};

// Nothing for a message of another shape or kind.
std::optional<RelayCtl> relay_ctl_read(std::string_view text);
// A connection name the host dials back: 8 to 64 of [A-Za-z0-9_-].
bool relay_conn_name_ok(std::string_view conn);

// One frame: its text and kind, or the end of the connection.
struct RelayFrame {
    bool ended = false;
    bool text = false;
    std::string data;
};
core::Task<RelayFrame> relay_read_frame(RelayWs& ws);

// The first text message within `bound`, read as a control message; nothing when it is none,
// the connection ends or the bound passes (the socket is then dropped).
core::Task<std::optional<RelayCtl>> relay_next_ctl(RelayWs& ws, std::chrono::steady_clock::duration bound);

}  // namespace ovik::multiplayer
