#pragma once
// Joins a relay WebSocket to a TCP connection, both ways, until either side ends or the room
// aborts: binary messages carry the bytes, text messages are ignored, a ping every 30 s keeps
// the relay's side alive, and the end is a close frame (within a second) and both sockets shut.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"
#include "multiplayer/relay/relay_room.hpp"
#include "multiplayer/relay/relay_ws.hpp"

namespace ovik::multiplayer {

core::Task<void> relay_bridge(std::shared_ptr<RelayRoom> room, RelayWs ws, boost::asio::ip::tcp::socket sock);

}  // namespace ovik::multiplayer
