/*
 * Wraps a client WebSocket, plain or over TLS, behind one movable type. RelayWs::connect resolves
 * the address, connects, runs the TLS handshake where needed and then the WebSocket upgrade, all
 * under one time bound, and returns either a ready RelayWs or a RelayErr. The other methods pass
 * through Impl to the stream in use and report failure as false or not at all, so callers handle
 * no error codes. A read, a write and a ping may be pending together, but Beast allows only one of
 * each kind at a time.
 */
#include "multiplayer/relay/relay_ws.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/json_strict.hpp"
#include "multiplayer/relay/relay_url.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

std::string RelayErr::debug() const { return std::string(refused ? "Refused" : "Net") + "(\"" + text + "\")"; }

// Only a refusal with a known word keeps it: "cap" becomes "relay_cap". An unknown word such as
// "http_502", or a network error, becomes "relay_down".
std::string relay_error_word(const RelayErr& e) {
    if (e.refused)
        for (const char* w : {"cap", "auth", "full", "brake", "slow_down", "unverified"})
            if (e.text == w) return std::string("relay_") + w;
    return "relay_down";
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The stream sits behind a pointer, so moving a RelayWs does not move the stream itself.
// std::visit needs the same result type for both kinds, so what f returns must not depend on the
// stream type.
struct RelayWs::Impl {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> s;
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, s);
    }
};

// These members are defined here because Impl is a complete type only in this file. A default-made
// or moved-from RelayWs has no Impl; of the methods, only close_socket accepts that.
RelayWs::RelayWs() = default;
RelayWs::RelayWs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayWs::~RelayWs() = default;
RelayWs::RelayWs(RelayWs&&) noexcept = default;
RelayWs& RelayWs::operator=(RelayWs&&) noexcept = default;

namespace {

template <class W>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws, u, headers are the awaiting caller's, which awaits this where it is made
core::Task<std::optional<RelayErr>> ws_handshake(W& ws, const RelayWsUrl& u, const RelayHeaders& headers) {
    // The stream keeps the decorator, so it captures its own copy of the headers.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, u.host_header, u.target, relay_await);
    if (!ec) co_return std::nullopt;
    // The relay answered with HTTP instead of upgrading, which is what refused means. A body of
    // {"error": "full"} gives the word "full"; a 503 without such a body gives "http_503".
    if (ec == websocket::error::upgrade_declined) {
        std::string word = "http_" + std::to_string(res.result_int());
        try {
            auto body = core::json_read_strict(res.body());
            if (body.is_object() && body.contains("error") && body["error"].is_string()) word = body["error"].get<std::string>();
        } catch (const std::exception&) {
            // A body that is no JSON object leaves the status as the word.
        }
        co_return RelayErr{true, word};
    }
    co_return RelayErr{false, ec.message()};
}

// Built once at the first TLS connection and shared by later ones. It loads OpenSSL's default
// certificate paths and requires the server's certificate to verify.
net::ssl::context& client_tls() {
    static net::ssl::context tls = [] {
        net::ssl::context c(net::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(net::ssl::verify_peer);
        return c;
    }();
    return tls;
}

core::Task<std::variant<RelayWs, RelayErr>> ws_connect_unbounded(std::string url, RelayHeaders headers) {
    auto u = relay_ws_url(url);
    if (!u) co_return RelayErr{false, "bad url"};
    auto ex = co_await net::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u->host, u->port, relay_await);
    if (rec) co_return RelayErr{false, rec.message()};
    auto impl = std::make_unique<RelayWs::Impl>();
    if (!u->tls) {
        auto ws = std::make_unique<PlainWs>(ex);
        // Tries the resolved endpoints in turn until one accepts.
        auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, relay_await);
        if (cec) co_return RelayErr{false, cec.message()};
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), cec);
        auto task = ws_handshake(*ws, *u, headers);
        if (auto err = co_await std::move(task)) co_return *err;
        // The stream is stored only after the handshake, so a RelayWs returned from here is ready
        // for messages.
        impl->s = std::move(ws);
    } else {
        auto ws = std::make_unique<TlsWs>(ex, client_tls());
        auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, relay_await);
        if (cec) co_return RelayErr{false, cec.message()};
        // The server name and the host check must both be set before the TLS handshake: the first
        // is sent in its opening message, the second is applied to the certificate received during
        // it.
        SSL_set_tlsext_host_name(ws->next_layer().native_handle(), u->host.c_str());
        ws->next_layer().set_verify_callback(net::ssl::host_name_verification(u->host));
        auto [hec] = co_await ws->next_layer().async_handshake(net::ssl::stream_base::client, relay_await);
        if (hec) co_return RelayErr{false, hec.message()};
        auto task = ws_handshake(*ws, *u, headers);
        if (auto err = co_await std::move(task)) co_return *err;
        impl->s = std::move(ws);
    }
    co_return RelayWs(std::move(impl));
}

}  // namespace

core::Task<std::variant<RelayWs, RelayErr>> RelayWs::connect(std::string url, RelayHeaders headers,
                                                            std::chrono::steady_clock::duration bound) {
    auto ex = co_await net::this_coro::executor;
    // Whichever of the dial and the timer ends first cancels the other, so the bound covers name
    // lookup, connecting and both handshakes together.
    net::steady_timer timer(ex, bound);
    auto task = ws_connect_unbounded(std::move(url), std::move(headers));
    // The operator flattens the task's own variant into its result: RelayWs, RelayErr, or the timer.
    auto got = co_await (std::move(task) || timer.async_wait(relay_await));
    if (auto* ws = std::get_if<RelayWs>(&got)) co_return std::move(*ws);
    if (auto* err = std::get_if<RelayErr>(&got)) co_return *err;
    // Not marked as refused, so relay_host_loop treats a timeout as a passing failure.
    co_return RelayErr{false, "timeout"};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): buffer is the awaiting caller's, which awaits this where it is made
core::Task<bool> RelayWs::read(beast::flat_buffer& buffer) {
    auto task = impl_->visit([&](auto& s) { return s.async_read(buffer, relay_await); });
    auto [ec, n] = co_await std::move(task);
    co_return !ec;
}

// Describes the last message read, so it has to be asked before the next read.
bool RelayWs::got_text() const {
    return std::visit([](const auto& p) { return p->got_text(); }, impl_->s);
}

// The bytes are not copied up front, so the caller must keep them in place until the task ends.
core::Task<bool> RelayWs::write(net::const_buffer data) {
    auto task = impl_->visit([&](auto& s) { return s.async_write(data, relay_await); });
    auto [ec, n] = co_await std::move(task);
    co_return !ec;
}

core::Task<bool> RelayWs::ping() {
    auto task = impl_->visit([](auto& s) { return s.async_ping({}, relay_await); });
    auto [ec] = co_await std::move(task);
    co_return !ec;
}

// Sends the close frame and waits for the peer's, with no bound of its own; a silent peer would
// hold the caller, so relay_bridge pairs it with a timer.
core::Task<void> RelayWs::close() {
    auto task = impl_->visit([](auto& s) { return s.async_close(websocket::close_code::none, relay_await); });
    co_await std::move(task);
}

// Drops the TCP connection without a close frame, which makes pending operations finish with an
// error. The error code is ignored, so a second call does no harm.
void RelayWs::close_socket() {
    if (!impl_) return;
    impl_->visit([](auto& ws) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    });
}

// Turning off auto_fragment keeps one write as one frame. A client must mask its payload in the
// write buffer, so a write of up to the given size is masked in one piece.
void RelayWs::bridge_mode(std::size_t bytes) {
    impl_->visit([bytes](auto& s) {
        s.binary(true);
        s.auto_fragment(false);
        s.write_buffer_bytes(bytes);
    });
}

}  // namespace ovik::multiplayer
