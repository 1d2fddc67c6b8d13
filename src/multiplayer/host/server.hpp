#pragma once
// The host's HTTPS server, on the serving core (core/http_serve.hpp). A silent peer is
// cut off: the TLS handshake and the first request must arrive within 5 seconds, each later
// request within 15 (never on a stream or a wait for the page); headers are bounded by Beast's
// limit; at most 64 connections are served at once from addresses without a seated guest (64
// more are kept for those with one), at most 16 from any one address.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/runtime.hpp"
#include "core/http_listener.hpp"
#include "multiplayer/host/host_state.hpp"

namespace ovik::multiplayer {

struct ServerLimits {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(15);
    // The handshake and the first request together (never more than request_timeout), so a
    // connection that sends nothing gives its slot back soon.
    std::chrono::steady_clock::duration first_request_timeout = std::chrono::seconds(5);
    std::size_t max_connections = 64;
    // Beyond those, for the addresses seated guests last made a request from: however many
    // addresses hold the 64, a seated guest is still served.
    std::size_t reserved_connections = 64;
    // So that a few peers cannot hold every slot; guests sharing one address (a home network)
    // keep a stream and a few requests each.
    std::size_t max_per_address = 16;
};

// A listening socket on `port` (0: the system picks): IPv6 dual-stack on "::" (or "::1"),
// else IPv4 on 0.0.0.0 (or 127.0.0.1); TCP keep-alive 30 s idle, 10 s interval. Throws
// boost::system::system_error with the IPv4 attempt's error.
boost::asio::ip::tcp::acceptor mp_bind_listener(core::Runtime& rt, std::uint16_t port, bool loopback_only);

// Spawns the server task serving the guest routes of `host` over TLS until the handle shuts
// it down (or the runtime stops accepting).
std::shared_ptr<core::ListenerHandle> serve_mp(core::Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                                std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<HostState> host,
                                                ServerLimits limits = {});

}  // namespace ovik::multiplayer
