#pragma once
// The host's HTTPS server, on the serving core (core/http_serve.hpp). A silent peer is
// cut off: the TLS handshake and the first request must arrive within 5 seconds, each later
// request within 15 (never on a stream or a wait for the page); headers are bounded by Beast's
// limit; at most 64 connections without a seated guest's token are served at once (64 more are
// kept for those with one), at most 16 of them from any one peer (an IPv6 one by its /64, a
// relayed one by its guest connection: host/peer_owner.hpp); beyond, 16 more get the first
// request's time to show a token (core/http_admission.hpp).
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
    // Beyond those, for connections that carry a seated guest's token: however many peers
    // hold the 64, a seated guest is still served.
    std::size_t reserved_connections = 64;
    // Connections without a token from one peer, so that a few peers cannot hold every slot
    // (guests' own connections are not counted).
    std::size_t max_per_address = 16;
    // Taken in beyond the caps for the first request's time, to see whether they carry a
    // seated guest's token.
    std::size_t overflow_connections = 16;
};

// A listening socket on `port` (0: the system picks): IPv6 dual-stack on "::" (or "::1"),
// else IPv4 on 0.0.0.0 (or 127.0.0.1); TCP keep-alive 30 s idle, 10 s interval. Throws
// boost::system::system_error with the IPv4 attempt's error.
boost::asio::ip::tcp::acceptor mp_bind_listener(core::Runtime& rt, std::uint16_t port, bool loopback_only);

// Spawns the server task serving the guest routes of `host` over TLS until the handle shuts
// it down (or the runtime stops accepting). `relayed`: the listener is the relay room's, on
// loopback, reached only through the relay task's bridges.
std::shared_ptr<core::ListenerHandle> serve_mp(core::Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                                std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<HostState> host,
                                                bool relayed, ServerLimits limits = {});

}  // namespace ovik::multiplayer
