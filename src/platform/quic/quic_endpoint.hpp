#pragma once
// A peer-to-peer QUIC endpoint that addresses devices by public key: ngtcp2 connections on
// our own UDP sockets, TLS 1.3 with each side's self-signed certificate over its Ed25519
// key, pinned to the key the caller expects. One protocol identifier, required on both sides;
// no relay and no hole punching, so every path is a direct UDP path.
//
// Everything runs on the runtime: the sockets, the connection-id routing, the timers. Each
// endpoint and its connections share one strand; the awaitables below may be awaited from
// any executor. Failures throw ovik::Error with the stack's text.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace ovik::platform::quic {

using EndpointId = std::array<std::uint8_t, 32>;  // an Ed25519 public key
using UdpAddr = boost::asio::ip::udp::endpoint;

struct EndpointConfig {
    core::Key secret{};   // the Ed25519 secret key (seed) whose public key is the endpoint id
    std::string alpn;     // the one protocol identifier offered and accepted
    UdpAddr v4;           // required: the endpoint does not open without it
    std::optional<UdpAddr> v6;  // optional: left out silently when it cannot be bound
    std::chrono::milliseconds idle{30'000};
    std::chrono::milliseconds keep_alive{10'000};
    // Incoming connections from their first packet until admit(): at most `pending_cap` at
    // once and `pending_per_source` per source address (a new one evicts the oldest), each
    // closed when not admitted within `pending_limit`.
    std::size_t pending_cap = 16;
    std::size_t pending_per_source = 4;
    std::chrono::milliseconds pending_limit{20'000};
    // Whether a dialler's key, proven by its handshake, is one this endpoint expects. Such a
    // connection takes none of its source's room and is evicted only when no other is left:
    // strangers sharing its address (a NAT, the same machine) cannot push it out before it
    // is admitted. Called on the endpoint's strand: it must not block.
    std::function<bool(const EndpointId&)> expected_peer;
};

// A connect that got no answer within its limit (any other failure is a plain ovik::Error).
class ConnectTimeout : public ovik::Error {
public:
    using ovik::Error::Error;
};

// How a connection ended, as far as this side knows.
struct CloseInfo {
    bool by_peer = false;      // the peer sent the close
    bool application = false;  // an application close (code and reason of close()), not the transport's
    std::uint64_t code = 0;
    std::string reason;
};

// What a stream reader hands the bytes to as they arrive (read_taking): each call of take()
// gets at most want() bytes, in order. Called on the stream's own strand; neither may throw.
class StreamTaker {
public:
    virtual ~StreamTaker() = default;
    // How many bytes it takes now; 0 when it wants none for the moment.
    virtual std::size_t want() = 0;
    virtual void take(std::span<const std::uint8_t> bytes) = 0;
};

// One bidirectional stream. Reads hand flow-control credit back only as the caller takes the
// bytes, so a reader that stops reading holds the sender.
class Stream {
public:
    virtual ~Stream() = default;
    // Throws the stack's text when the connection or stream broke. Returns once the stack took
    // the last byte.
    virtual core::Task<void> write_all(core::Bytes data) = 0;
    // The same, in order with every other write, but returning while at most `ahead` bytes of
    // this write and those before it wait for the stack to take them: they go out behind the
    // caller's back, and the close still waits for them. A break throws here or at a later write.
    virtual core::Task<void> write_ahead(core::Bytes data, std::size_t ahead) {
        (void)ahead;
        return write_all(std::move(data));
    }
    // write_ahead of the parts one after the other, as one write: none of them is copied
    // into one buffer on this stack.
    virtual core::Task<void> write_parts_ahead(std::vector<core::Bytes> parts, std::size_t ahead);
    // Some bytes (at most out.size()), or 0 at the end of the peer's stream; throws on a reset.
    virtual core::Task<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
    // Fills `out`; false when the stream ended first.
    core::Task<bool> read_exact(std::span<std::uint8_t> out);
    // Hands the bytes to `taker` until it wants none (true) or the peer's stream ended (false);
    // throws on a reset as read_some does. Bytes it does not want stay in the stream, holding
    // their credit. The QUIC stream gives them to it straight from the packets, unbuffered.
    virtual core::Task<bool> read_taking(std::shared_ptr<StreamTaker> taker);
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual EndpointId remote_id() const = 0;  // proven by the handshake
    virtual UdpAddr remote_addr() const = 0;
    // Whether the selected path is a direct UDP path (always, on this stack, until it closed).
    virtual bool path_direct() const = 0;
    virtual bool closed() const = 0;
    // Set once the connection closed.
    virtual std::optional<CloseInfo> close_info() const = 0;
    // Application close: code and reason go to the peer, after what was written reached it
    // (within a few seconds). Dropping every handle on a connection closes it with code 0.
    virtual void close(std::uint64_t code, std::string reason) = 0;
    // The caller has proven the peer: the connection leaves the pending caps and limit.
    virtual void admit() = 0;
    // Whether the peer still answers here: a PING goes out at once, and true as soon as a packet
    // of the peer's arrives (proven by its keys), false when none came within `limit` or the
    // connection closed. A peer that restarted has lost this connection and never answers.
    virtual core::Task<bool> answers(std::chrono::milliseconds limit) = 0;
    virtual core::Task<std::shared_ptr<Stream>> open_stream() = 0;
    // The peer's first stream, or nothing when none came within `limit` or the connection closed.
    virtual core::Task<std::shared_ptr<Stream>> accept_stream(std::chrono::milliseconds limit) = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual EndpointId id() const = 0;
    virtual std::uint16_t port() const = 0;  // the bound UDP port
    // Addresses at which others reach this endpoint beyond its sockets (a router's mapping).
    virtual void add_own_addr(UdpAddr addr) = 0;
    virtual std::vector<UdpAddr> own_addrs() const = 0;
    // The next incoming connection whose handshake completed, or nullptr once closed.
    virtual core::Task<std::shared_ptr<Connection>> accept() = 0;
    // Dials `peer` at the first of `addrs` that answers; the peer must prove `peer`'s key.
    virtual core::Task<std::shared_ptr<Connection>> connect(EndpointId peer, std::vector<UdpAddr> addrs,
                                                            std::chrono::milliseconds limit) = 0;
    // Closes every connection and the sockets, waiting at most `limit` for the goodbyes.
    virtual core::Task<void> close(std::chrono::milliseconds limit) = 0;
};

// Binds and starts the endpoint; throws the stack's text when the IPv4 socket cannot be bound.
std::shared_ptr<Endpoint> endpoint_open(core::Runtime& rt, EndpointConfig config);

// The endpoint id of a secret key.
EndpointId endpoint_id_of(const core::Key& secret);

}  // namespace ovik::platform::quic
