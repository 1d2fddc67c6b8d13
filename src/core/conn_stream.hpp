#pragma once
// One served connection's bytes, TLS or plain TCP, behind one small interface, so that the
// socket operations of Asio and OpenSSL are compiled once, here, for every server. Every call
// runs on the connection's strand; a time limit is the stream's own expiry, so a silent peer
// holds only its own coroutine.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ovik::core {

class ConnStream {
public:
    virtual ~ConnStream() = default;
    virtual bool tls() const = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    // A deadline for every operation from now on, or none.
    virtual void expires_after(std::chrono::steady_clock::duration limit) = 0;
    virtual void expires_never() = 0;
    // The server side of the handshake within `limit`; plain TCP has none. False when it
    // failed or timed out.
    virtual Task<bool> handshake(std::chrono::steady_clock::duration limit) = 0;
    // The application protocol the handshake settled by ALPN ("h2", "http/1.1"); empty when
    // none was (and on plain TCP).
    virtual std::string alpn() { return {}; }
    // Some bytes into `to`; 0 when the peer closed, failed or the deadline passed.
    virtual Task<std::size_t> read_some(char* to, std::size_t size) = 0;
    // All of `bytes` (which the caller keeps alive until this completes); false when the peer went.
    virtual Task<bool> write(std::string_view bytes) = 0;
    // The orderly close (TLS's close, then the socket's), 2 s at most.
    virtual Task<void> close() = 0;

    // The peer's address without the port; an IPv4-mapped one as IPv4; empty when unknown.
    std::string peer_address();
};

std::unique_ptr<ConnStream> plain_stream(boost::asio::ip::tcp::socket sock);
std::unique_ptr<ConnStream> tls_stream(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& tls);

}  // namespace ovik::core
