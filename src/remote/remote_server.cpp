#include "remote/remote_server.hpp"

#include <sys/socket.h>

#include <iostream>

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

struct RemoteServerHandle::Conn {
    Conn(tcp::socket sock, net::ssl::context& tls, net::strand<core::IoExecutor> st)
        : strand(st), stream(beast::tcp_stream(std::move(sock)), tls) {}
    net::strand<core::IoExecutor> strand;
    beast::ssl_stream<beast::tcp_stream> stream;
};

bool RemoteServerHandle::admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    if (closing_) return false;
    conns_.push_back(c);
    return true;
}

void RemoteServerHandle::release(const Conn* c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [c](const auto& w) {
        auto p = w.lock();
        return !p || p.get() == c;
    });
}

bool RemoteServerHandle::closing() const {
    std::lock_guard lock(mu_);
    return closing_;
}

void RemoteServerHandle::set_acceptor_closer(net::any_io_executor strand, std::function<void()> close) {
    std::lock_guard lock(mu_);
    acceptor_strand_ = std::move(strand);
    close_acceptor_ = std::move(close);
}

core::Task<void> RemoteServerHandle::listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = acceptor_strand_;
    }
    // The strand runs in order: this runs after the close that shutdown posted.
    if (strand) co_await net::post(strand, net::use_awaitable);
}

void RemoteServerHandle::shutdown(std::chrono::steady_clock::duration grace) {
    std::function<void()> close;
    {
        std::lock_guard lock(mu_);
        // A second call may only shorten the grace (the runtime's stop after remote_stop).
        if (!closing_) close = close_acceptor_;
        closing_ = true;
    }
    if (close) close();
    auto self = shared_from_this();
    auto timer = std::make_shared<net::steady_timer>(rt_.io_executor(), grace);
    timer->async_wait([self, timer](const boost::system::error_code&) {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(self->mu_);
            for (const auto& w : self->conns_)
                if (auto c = w.lock()) open.push_back(c);
        }
        for (const auto& c : open)
            net::post(c->strand, [c] {
                beast::error_code ec;
                beast::get_lowest_layer(c->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(c->stream).socket().close(ec);
            });
    });
}

namespace {

using Conn = RemoteServerHandle::Conn;

std::string peer_text(const tcp::socket& sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return {};
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

template <class Stream>
core::Task<bool> write_reply(Stream& stream, const HttpReply& r, bool head, bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& [n, v] : r.headers) res.set(n, v);
    res.keep_alive(keep);
    if (head) {
        res.content_length(r.body.size());
    } else {
        res.body() = r.body;
        res.prepare_payload();
    }
    http::response_serializer<http::string_body> sr{res};
    if (head) {
        auto [ec, n] = co_await http::async_write_header(stream, sr, net::as_tuple(net::use_awaitable));
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, sr, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// Waits for the first byte within `limit`; the byte (not consumed), or -1 when the peer
// closed first, or nothing on a failure or time-out.
core::Task<std::optional<int>> peek_first(tcp::socket& sock, std::chrono::steady_clock::duration limit) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto waited = co_await (core::wait_readable(sock) || timer.async_wait(net::as_tuple(net::use_awaitable)));
    if (waited.index() != 0 || std::get<0>(waited)) co_return std::nullopt;
    unsigned char byte = 0;
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) co_return std::nullopt;
    co_return n == 0 ? -1 : static_cast<int>(byte);
}

core::Task<void> redirect_plain(tcp::socket& sock) {
    char buf[1024];
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const std::string reply = plain_http_redirect(std::string_view(buf, ec ? 0 : n));
    co_await net::async_write(sock, net::buffer(reply), net::as_tuple(net::use_awaitable));
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

core::Task<bool> send_chunk(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& piece) {
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(piece)), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// A reply whose body comes piece by piece, written chunked. False when the connection can't
// go on: the peer went, or the body aborted (then the connection is cut without the last
// chunk, so the peer sees the body break off).
core::Task<bool> write_streamed(beast::ssl_stream<beast::tcp_stream>& stream, const HttpReply& r, bool keep) {
    http::response<http::empty_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& [n, v] : r.headers) res.set(n, v);
    res.chunked(true);
    res.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(stream, sr, net::as_tuple(net::use_awaitable));
    if (hec) co_return false;
    std::string piece;
    for (;;) {
        auto next = r.stream->next(piece);
        const auto step = co_await std::move(next);
        if (step == ReplyStream::Step::Abort) co_return false;
        if (step == ReplyStream::Step::End) break;
        if (piece.empty()) continue;  // an empty chunk would end the body
        if (!co_await send_chunk(stream, piece)) co_return false;
    }
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk_last(), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// The live chat stream: the current view first, then each published one while the session
// holds, a ":" comment after 15 quiet seconds.
core::Task<void> serve_stream(std::shared_ptr<Conn> c, std::shared_ptr<RouterState> router, RemoteRequest req) {
    RemoteShared& s = *router->shared;
    auto opened = stream_open(s, req);
    if (auto* refused = std::get_if<HttpReply>(&opened)) {
        remote_security_headers(*refused);
        co_await write_reply(c->stream, *refused, false, false);
        co_return;
    }
    auto& start = std::get<StreamStart>(opened);
    http::response<http::empty_body> res{http::status::ok, 11};
    for (const auto& [n, v] : stream_head().headers) res.set(n, v);
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(c->stream, sr, net::as_tuple(net::use_awaitable));
    if (hec) co_return;
    if (!co_await send_chunk(c->stream, "data: " + start.first + "\n\n")) co_return;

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
            if (!co_await send_chunk(c->stream, "data: " + text + "\n\n")) co_return;
        }
        timer->expires_after(std::chrono::seconds(15));
        auto gone = core::peer_gone(beast::get_lowest_layer(c->stream).socket());
        auto waited = co_await (timer->async_wait(net::as_tuple(net::use_awaitable)) || std::move(gone));
        if (waited.index() == 1) co_return;
        const auto [ec] = std::get<0>(waited);
        if (!ec && !co_await send_chunk(c->stream, ":\n\n")) co_return;
    }
}

core::Task<void> serve_conn(std::shared_ptr<RemoteServerHandle> handle, std::shared_ptr<Conn> c,
                            std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    struct Release {
        RemoteServerHandle* h;
        Conn* c;
        ~Release() { h->release(c); }
    } release{handle.get(), c.get()};
    auto& tcp_layer = beast::get_lowest_layer(c->stream);
    const std::string peer = peer_text(tcp_layer.socket());
    auto peek = peek_first(tcp_layer.socket(), limits.peek_timeout);
    const auto first = co_await std::move(peek);
    if (!first) co_return;
    if (*first >= 0 && *first != 0x16) {
        auto task = redirect_plain(tcp_layer.socket());
        co_await std::move(task);
        co_return;
    }
    tcp_layer.expires_after(limits.handshake_timeout);
    auto [hs] = co_await c->stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (hs) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        tcp_layer.expires_after(limits.request_timeout);
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRemoteBodyLimit);
        auto [ec, n] = co_await http::async_read(c->stream, buffer, parser, net::as_tuple(net::use_awaitable));
        const bool too_long = ec == http::error::body_limit;
        if (ec && !too_long) break;
        tcp_layer.expires_never();
        const auto& msg = parser.get();
        RemoteRequest req;
        req.method = std::string(msg.method_string());
        std::string_view target = msg.target();
        const auto q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            req.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        req.peer_ip = peer;
        req.body_too_long = too_long;
        if (!too_long) req.body = msg.body();
        if (!too_long && req.method == "GET" && req.path == "/api/vode/stream") {
            tcp_layer.expires_never();
            auto task = serve_stream(c, router, std::move(req));
            co_await std::move(task);
            break;
        }
        const bool head = req.method == "HEAD";
        const bool keep = !too_long && msg.keep_alive() && !handle->closing();
        auto task = remote_route(router, std::move(req));
        HttpReply reply = co_await std::move(task);
        if (reply.stream && !head) {
            // The body may take as long as the provider does: no time limit while it streams.
            if (!co_await write_streamed(c->stream, reply, keep)) break;
            if (!keep) break;
            continue;
        }
        tcp_layer.expires_after(limits.request_timeout);
        if (!co_await write_reply(c->stream, reply, head, keep)) break;
        if (too_long) {
            // Read what the peer still sends (bounded), so closing does not reset the
            // connection under the refusal before the peer has read it.
            std::vector<char> sink(16384);
            std::size_t drained = 0;
            tcp_layer.expires_after(std::chrono::seconds(2));
            while (drained < 2 * kRemoteBodyLimit) {
                auto [dec, dn] = co_await c->stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
                if (dec) break;
                drained += dn;
            }
        }
        if (!keep) break;
    }
    tcp_layer.expires_after(std::chrono::seconds(2));
    co_await c->stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

core::Task<void> accept_loop(core::Runtime& rt, std::shared_ptr<RemoteServerHandle> handle, std::shared_ptr<tcp::acceptor> acceptor,
                             std::shared_ptr<net::ssl::context> tls, std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor->is_open() || handle->closing()) break;
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
                net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(net::as_tuple(net::use_awaitable));
                continue;
            }
            std::cerr << "[remote] server stopped: " << ec.message() << "\n";
            break;
        }
        auto strand = net::make_strand(rt.io_executor());
        tcp::socket moved(strand, tcp::v4(), sock.release());
        // Replies go out in several small TLS records (head, chunks); Nagle would hold each
        // behind the phone's delayed acknowledgement.
        boost::system::error_code nodelay_ec;
        moved.set_option(tcp::no_delay(true), nodelay_ec);
        auto conn = std::make_shared<Conn>(std::move(moved), *tls, strand);
        if (!handle->admit(conn)) {
            beast::error_code ignored;
            beast::get_lowest_layer(conn->stream).socket().close(ignored);
            continue;
        }
        rt.spawn_on(strand, "remote connection", serve_conn(handle, conn, router, limits));
    }
}

}  // namespace

std::shared_ptr<RemoteServerHandle> serve_remote(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                                 std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    auto handle = std::make_shared<RemoteServerHandle>(rt);
    auto strand = net::make_strand(rt.io_executor());
    auto shared_acceptor = std::make_shared<tcp::acceptor>(strand, tcp::v4(), acceptor.release());
    handle->set_acceptor_closer(strand, [strand, shared_acceptor] {
        net::post(strand, [shared_acceptor] {
            beast::error_code ec;
            shared_acceptor->close(ec);
        });
    });
    auto stop = std::make_shared<core::CancelOnStop>(rt.accept_token(), strand, [weak = std::weak_ptr<RemoteServerHandle>(handle)] {
        if (auto h = weak.lock()) h->shutdown(std::chrono::seconds(0));
    });
    rt.spawn_on(strand, "remote server",
                [](core::Runtime& r, std::shared_ptr<RemoteServerHandle> h, std::shared_ptr<tcp::acceptor> a,
                   std::shared_ptr<net::ssl::context> t, std::shared_ptr<RouterState> s, RemoteServerLimits l,
                   std::shared_ptr<core::CancelOnStop> keep) -> core::Task<void> {
                    auto loop = accept_loop(r, h, a, t, s, l);
                    co_await std::move(loop);
                    (void)keep;
                }(rt, handle, shared_acceptor, tls, router, limits, stop));
    return handle;
}

}  // namespace ovik::remote
