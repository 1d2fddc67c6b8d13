#include "remote/remote_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/socket_wait.hpp"
#include "core/tls_conn_io.hpp"
#include "remote/plain_redirect.hpp"
#include "remote/reply_stream.hpp"
#include "remote/sessions.hpp"
#include "remote/vode_view.hpp"

namespace ovik::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

tcp::acceptor remote_bind(core::Runtime& rt, std::uint16_t port) {
    tcp::acceptor a(rt.io_context());
    a.open(tcp::v4());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind({net::ip::address_v4::any(), port});
    a.listen(net::socket_base::max_listen_connections);
    return a;
}

namespace {

using core::TlsConn;

core::Task<bool> write_reply(TlsConn& c, const HttpReply& r, bool head, bool keep) {
    return core::tls_write_reply(c, r.status, r.headers, r.body, head, keep);
}

// Waits for the first byte within `limit`; the byte (not consumed), or -1 when the peer
// closed first, or nothing on a failure or time-out.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock is the awaiting caller's, which awaits this where it is made
core::Task<std::optional<int>> peek_first(tcp::socket& sock, std::chrono::steady_clock::duration limit) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto waited = co_await (core::wait_readable(sock) || timer.async_wait(net::as_tuple(net::use_awaitable)));
    if (waited.index() != 0 || std::get<0>(waited)) co_return std::nullopt;
    unsigned char byte = 0;
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) co_return std::nullopt;
    co_return n == 0 ? -1 : static_cast<int>(byte);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock is the awaiting caller's, which awaits this where it is made
core::Task<void> redirect_plain(tcp::socket& sock) {
    char buf[1024];
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const std::string reply = plain_http_redirect(std::string_view(buf, ec ? 0 : n));
    co_await net::async_write(sock, net::buffer(reply), net::as_tuple(net::use_awaitable));
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// A reply whose body comes piece by piece, written chunked. False when the connection can't
// go on: the peer went, or the body aborted (then the connection is cut without the last
// chunk, so the peer sees the body break off).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c, r are the awaiting caller's, which awaits this where it is made
core::Task<bool> write_streamed(TlsConn& c, const HttpReply& r, bool keep) {
    if (!co_await core::tls_write_chunked_head(c, r.status, r.headers, keep)) co_return false;
    std::string piece;
    for (;;) {
        auto next = r.stream->next(piece);
        const auto step = co_await std::move(next);
        if (step == ReplyStream::Step::Abort) co_return false;
        if (step == ReplyStream::Step::End) break;
        if (piece.empty()) continue;  // an empty chunk would end the body
        if (!co_await core::tls_write_chunk(c, piece)) co_return false;
    }
    co_return co_await core::tls_write_last_chunk(c);
}

// The live chat stream: the current view first, then each published one while the session
// holds, a ":" comment after 15 quiet seconds.
core::Task<void> serve_stream(std::shared_ptr<TlsConn> c, std::shared_ptr<RouterState> router, RemoteRequest req) {
    RemoteShared& s = *router->shared;
    auto opened = stream_open(s, req);
    if (auto* refused = std::get_if<HttpReply>(&opened)) {
        remote_security_headers(*refused);
        co_await write_reply(*c, *refused, false, false);
        co_return;
    }
    auto& start = std::get<StreamStart>(opened);
    if (!co_await core::tls_write_chunked_head(*c, 200, stream_head().headers, false)) co_return;
    if (!co_await core::tls_write_chunk(*c, "data: " + start.first + "\n\n")) co_return;

    auto timer = std::make_shared<net::steady_timer>(c->strand);
    auto wake = std::make_shared<std::function<void()>>([strand = c->strand, weak = std::weak_ptr<net::steady_timer>(timer)] {
        net::post(strand, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    {
        std::lock_guard lock(s.mu);
        s.vode_view_tx.wakers.push_back(wake);
    }
    std::uint64_t from = start.from;
    for (;;) {
        const auto texts = stream_take(s, from);
        for (const auto& text : texts) {
            if (!remote_session_check(s, req)) co_return;
            if (!co_await core::tls_write_chunk(*c, "data: " + text + "\n\n")) co_return;
        }
        timer->expires_after(std::chrono::seconds(15));
        auto gone = core::peer_gone(beast::get_lowest_layer(c->stream).socket());
        auto waited = co_await (timer->async_wait(net::as_tuple(net::use_awaitable)) || std::move(gone));
        if (waited.index() == 1) co_return;
        const auto [ec] = std::get<0>(waited);
        if (!ec && !co_await core::tls_write_chunk(*c, ":\n\n")) co_return;
    }
}

core::Task<void> serve_conn(std::shared_ptr<core::TlsServerHandle> handle, std::shared_ptr<TlsConn> c,
                            std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    auto& tcp_layer = beast::get_lowest_layer(c->stream);
    const std::string peer = core::tls_peer_address(*c);
    auto peek = peek_first(tcp_layer.socket(), limits.peek_timeout);
    const auto first = co_await std::move(peek);
    if (!first) co_return;
    if (*first >= 0 && *first != 0x16) {
        auto task = redirect_plain(tcp_layer.socket());
        co_await std::move(task);
        co_return;
    }
    if (!co_await core::tls_handshake(*c, limits.handshake_timeout)) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto read = core::tls_read_request(*c, buffer, kRemoteBodyLimit, limits.request_timeout);
        auto got = co_await std::move(read);
        if (!got) break;
        const bool too_long = got->body_too_long;
        RemoteRequest req;
        req.method = std::move(got->method);
        req.path = std::move(got->path);
        req.query = std::move(got->query);
        req.headers = std::move(got->headers);
        req.body = std::move(got->body);
        req.peer_ip = peer;
        req.body_too_long = too_long;
        if (!too_long && req.method == "GET" && req.path == "/api/vode/stream") {
            auto task = serve_stream(c, router, std::move(req));
            co_await std::move(task);
            break;
        }
        const bool head = req.method == "HEAD";
        const bool keep = !too_long && got->keep_alive && !handle->closing();
        auto task = remote_route(router, std::move(req));
        HttpReply reply = co_await std::move(task);
        if (reply.stream && !head) {
            // The body may take as long as the provider does: no time limit while it streams.
            if (!co_await write_streamed(*c, reply, keep)) break;
            if (!keep) break;
            continue;
        }
        tcp_layer.expires_after(limits.request_timeout);
        if (!co_await write_reply(*c, reply, head, keep)) break;
        if (too_long) co_await core::tls_drain(*c, 2 * kRemoteBodyLimit);
        if (!keep) break;
    }
    co_await core::tls_close(*c);
}

}  // namespace

std::shared_ptr<core::TlsServerHandle> serve_remote(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                                    std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    core::TlsServerOptions options;
    options.name = "remote";
    // Replies go out in several small TLS records (head, chunks); Nagle would hold each
    // behind the phone's delayed acknowledgement.
    options.no_delay = true;
    // A second stop may only shorten the grace (the runtime's stop after remote_stop).
    options.later_stop_shortens = true;
    return core::serve_tls(rt, std::move(acceptor), std::move(tls), std::move(options),
                           [router, limits](std::shared_ptr<core::TlsServerHandle> h, std::shared_ptr<TlsConn> c) {
                               return serve_conn(std::move(h), std::move(c), router, limits);
                           });
}

}  // namespace ovik::remote
