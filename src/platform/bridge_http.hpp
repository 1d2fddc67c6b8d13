#pragma once
// The bridge's HTTP side: token check, WebSocket upgrades to /ipc and /platform, and the
// custom URL schemes (GET /<scheme>/<path>) answered from the bounded scheme pool.
#include <boost/asio/ip/tcp.hpp>

namespace ovik::platform::bridge {

class Core;

// Serves one accepted connection (loop thread).
void serve_connection(Core& core, boost::asio::ip::tcp::socket socket);

}  // namespace ovik::platform::bridge
