#pragma once
// The bridge's HTTP side: token check, WebSocket upgrades to /ipc and /platform, and the
// custom URL schemes (GET /<scheme>/<path>) answered from the bounded scheme pool.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace ovik::platform::bridge {

class Core;

// Serves one accepted connection, on the strand of its socket.
void serve_connection(std::shared_ptr<Core> core, boost::asio::ip::tcp::socket socket);

}  // namespace ovik::platform::bridge
