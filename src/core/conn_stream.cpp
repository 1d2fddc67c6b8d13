/*
 * Wraps a connected socket as a plain or TLS stream, with reading, writing and deadlines written
 * once in a template over the Beast stream type. The deadline lives in the tcp_stream at the
 * bottom of either kind, so it also bounds the TLS traffic above it. A handshake comes before any
 * reads or writes, and on plain TCP it succeeds at once. I/O errors come back as plain results:
 * zero bytes, false or an empty string.
 */
#include "core/conn_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace ovik::core {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// With as_tuple the error code is part of the awaited result, so a failed operation does not
// throw.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The operations both kinds share, over the stream `S` whose lowest layer is a tcp_stream.
template <class S>
class StreamOver : public ConnStream {
public:
    template <class... A>
    explicit StreamOver(A&&... a) : s_(std::forward<A>(a)...) {}
    tcp::socket& socket() override { return beast::get_lowest_layer(s_).socket(); }
    void expires_after(std::chrono::steady_clock::duration limit) override { beast::get_lowest_layer(s_).expires_after(limit); }
    void expires_never() override { beast::get_lowest_layer(s_).expires_never(); }
    Task<std::size_t> read_some(char* to, std::size_t size) override {
        auto [ec, n] = co_await s_.async_read_some(net::buffer(to, size), kTuple);
        // End of stream, failure and timeout all give 0, and so would a zero `size`, so callers
        // should pass a buffer with room.
        co_return ec ? 0 : n;
    }
    Task<bool> write(std::string_view bytes) override {
        auto [ec, n] = co_await net::async_write(s_, net::buffer(bytes.data(), bytes.size()), kTuple);
        co_return !ec;
    }

protected:
    S s_;
};

class PlainStream final : public StreamOver<beast::tcp_stream> {
public:
    explicit PlainStream(tcp::socket sock) : StreamOver(std::move(sock)) {}
    bool tls() const override { return false; }
    Task<bool> handshake(std::chrono::steady_clock::duration) override { co_return true; }
    Task<void> close() override {
        boost::system::error_code ec;
        // The error code overload keeps shutdown from throwing when the peer has already gone; the
        // socket is closed either way.
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
        co_return;
    }
};

class TlsStream final : public StreamOver<beast::ssl_stream<beast::tcp_stream>> {
public:
    TlsStream(tcp::socket sock, net::ssl::context& tls) : StreamOver(beast::tcp_stream(std::move(sock)), tls) {}
    bool tls() const override { return true; }
    Task<bool> handshake(std::chrono::steady_clock::duration limit) override {
        // This deadline stays set after the handshake, so the caller sets a new one, or none,
        // before going on.
        expires_after(limit);
        auto [ec] = co_await s_.async_handshake(net::ssl::stream_base::server, kTuple);
        co_return !ec;
    }
    std::string alpn() override {
        const unsigned char* name = nullptr;
        unsigned int size = 0;
        // OpenSSL lends a pointer and a length with no terminating zero, hence the sized copy; the
        // pointer stays null when nothing was agreed.
        SSL_get0_alpn_selected(s_.native_handle(), &name, &size);
        return name ? std::string(reinterpret_cast<const char*>(name), size) : std::string();
    }
    Task<void> close() override {
        // The TLS shutdown waits for the peer's own closing message, which a silent peer may never
        // send.
        expires_after(std::chrono::seconds(2));
        co_await s_.async_shutdown(kTuple);
    }
};

}  // namespace

std::string ConnStream::peer_address() {
    boost::system::error_code ec;
    auto ep = socket().remote_endpoint(ec);
    if (ec) return {};
    auto addr = ep.address();
    // An IPv6 socket that also takes IPv4 shows such peers in mapped form; unwrapping gives one
    // peer the same text on either kind of socket.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

std::unique_ptr<ConnStream> plain_stream(tcp::socket sock) { return std::make_unique<PlainStream>(std::move(sock)); }

std::unique_ptr<ConnStream> tls_stream(tcp::socket sock, net::ssl::context& tls) {
    return std::make_unique<TlsStream>(std::move(sock), tls);
}

}  // namespace ovik::core
