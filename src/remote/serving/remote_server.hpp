#pragma once
// The phone server: HTTP/1.1 or HTTP/2, as ALPN settles, over TLS on the serving core
// (core/http_serve.hpp). The first byte is peeked (10 s at most): a TLS record gets the
// handshake (10 s), anything else the plain redirect to https. A silent peer holds only its own coroutine: each request must
// arrive within `request_timeout` once the handshake is done; at most `max_connections`
// are open at once.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/runtime.hpp"
#include "core/http_listener.hpp"
#include "remote/serving/remote_router.hpp"

namespace ovik::remote {

struct RemoteServerLimits {
    std::chrono::steady_clock::duration peek_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(120);
    // A person's few phones and their tabs; slow peers beyond it are closed as they arrive.
    std::size_t max_connections = 128;
};

// 0.0.0.0:`port` with SO_REUSEADDR, listening: the start's port check, kept and served.
// Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor remote_bind(core::Runtime& rt, std::uint16_t port);

// Spawns the server task over `acceptor` until the handle shuts it down (or the runtime stops
// accepting).
std::shared_ptr<core::ListenerHandle> serve_remote(core::Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                                    std::shared_ptr<boost::asio::ssl::context> tls,
                                                    std::shared_ptr<RouterState> router, RemoteServerLimits limits = {});

}  // namespace ovik::remote
