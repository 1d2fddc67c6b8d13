#pragma once
// The bridge's HTTP side on the serving core: the token, Host and Origin guards, the WebSocket
// upgrades to /ipc and /platform, and the custom URL schemes (GET /<scheme>/<path>) answered
// from the bounded scheme pool.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_listener.hpp"

namespace ovik::platform::bridge {

class Core;

// Serves the bridge on `acceptor` until the handle shuts it down (or the runtime stops accepting).
std::shared_ptr<core::ListenerHandle> serve_bridge(std::shared_ptr<Core> core, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace ovik::platform::bridge
