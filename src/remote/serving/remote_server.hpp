#pragma once
// The phone server: HTTP/1.1 or HTTP/2, as ALPN settles, over TLS on the serving core
// (core/http_serve.hpp). The first byte is peeked (10 s at most): a TLS record gets the
// handshake (10 s), anything else the plain redirect to https. A silent peer holds only its
// own coroutine: each request must arrive within `request_timeout` once the handshake is done,
// and its head within `head_timeout` of its first byte. At most `max_connections` are served at
// once; a neighbour's slow or idle connections cannot keep a paired phone out (the admission
// rules of core/http_admission.hpp, the cookie of a device whose PIN unlock holds being what
// earns trust).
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
    // A head comes in one or two packets; a trickle is cut off.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
    // A person's few phones and their tabs.
    std::size_t max_connections = 128;
    // Of those, kept for connections that carry a paired device's cookie.
    std::size_t reserved_connections = 32;
    // Connections without such a cookie from one address: a browser opens six at most.
    std::size_t max_per_address = 16;
    // Taken in beyond the caps, to see whether they bring a paired device's cookie.
    std::size_t overflow_connections = 16;
    std::chrono::steady_clock::duration overflow_timeout = std::chrono::seconds(5);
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
