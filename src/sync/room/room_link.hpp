#pragma once
// A live link over one relay-room WebSocket: records travel as units (a 4-byte big-endian
// length, then the record frame written without its group) cut into binary messages of at most
// 64 KiB; the receiver cuts units out of the byte stream whatever the message boundaries. A
// pump task on a strand of its own owns the connection; the link meets it through two queues
// (outgoing: at most 16 units waiting; incoming: read no further while 64 MiB wait).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "multiplayer/relay/relay_ws.hpp"
#include "sync/peer/peer_link.hpp"

namespace ovik::sync {

inline constexpr std::size_t kRoomUnitLimit = std::size_t{64} << 20;
inline constexpr std::size_t kRoomMessageBytes = 65'536;
inline constexpr std::size_t kRoomOutgoingUnits = 16;
// Received units waiting beyond this many bytes stop the reading until the session takes some.
inline constexpr std::size_t kRoomIncomingBytes = std::size_t{64} << 20;
// The head of the link id, the same on every device: 13 characters and a NUL.
inline constexpr std::string_view kRoomLinkLabel{"qel-sync/room\0", 14};

// Starts the pump over `ws` (pinging at once and then every `ping`) and answers the link. The
// link's group id is given to every record received; dropping the link ends the pump, which
// then sends a close message.
std::unique_ptr<PeerLink> room_link_new(core::Runtime& rt, multiplayer::RelayWs ws, std::string group, std::string room_id,
                                        std::chrono::milliseconds ping = std::chrono::seconds(30));

}  // namespace ovik::sync
