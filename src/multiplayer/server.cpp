#include "multiplayer/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/socket_wait.hpp"
#include "multiplayer/routes.hpp"
#include "multiplayer/stream.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

void keep_alive(tcp::acceptor& a) {
    a.set_option(net::socket_base::keep_alive(true));
    const int idle = 30, interval = 10;
    if (::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        throw boost::system::system_error(errno, boost::system::system_category());
}

}  // namespace

tcp::acceptor mp_bind_listener(core::Runtime& rt, std::uint16_t port, bool loopback_only) {
    try {
        tcp::acceptor a(rt.io_context());
        a.open(tcp::v6());
        a.set_option(net::ip::v6_only(false));
        a.set_option(net::socket_base::reuse_address(true));
        keep_alive(a);
        a.bind({loopback_only ? net::ip::address(net::ip::address_v6::loopback()) : net::ip::address(net::ip::address_v6::any()), port});
        a.listen(1024);
        a.non_blocking(true);
        return a;
    } catch (const boost::system::system_error&) {
        // No IPv6 here: the IPv4 listener on the same port.
    }
    tcp::acceptor a(rt.io_context());
    a.open(tcp::v4());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind({loopback_only ? net::ip::address(net::ip::address_v4::loopback()) : net::ip::address(net::ip::address_v4::any()), port});
    a.listen(128);
    keep_alive(a);
    a.non_blocking(true);
    return a;
}

struct ServerHandle::Conn {
    explicit Conn(tcp::socket sock, net::ssl::context& tls, net::strand<core::IoExecutor> st)
        : strand(st), stream(beast::tcp_stream(std::move(sock)), tls) {}
    net::strand<core::IoExecutor> strand;
    beast::ssl_stream<beast::tcp_stream> stream;
};

namespace {

void close_conn(const std::shared_ptr<ServerHandle::Conn>& c) {
    net::post(c->strand, [c] {
        beast::error_code ec;
        beast::get_lowest_layer(c->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(c->stream).socket().close(ec);
    });
}

}  // namespace

bool ServerHandle::admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    if (closing_ || conns_.size() >= max_) return false;
    conns_.push_back(c);
    return true;
}

void ServerHandle::release(const Conn* c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [c](const auto& w) {
        auto p = w.lock();
        return !p || p.get() == c;
    });
}

bool ServerHandle::closing() const {
    std::lock_guard lock(mu_);
    return closing_;
}

std::size_t ServerHandle::connections() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& w : conns_) n += !w.expired();
    return n;
}

void ServerHandle::set_acceptor_closer(net::any_io_executor strand, std::function<void()> close) {
    std::lock_guard lock(mu_);
    acceptor_strand_ = std::move(strand);
    close_acceptor_ = std::move(close);
}

core::Task<void> ServerHandle::listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = acceptor_strand_;
    }
    // The strand runs in order: this runs after the close that shutdown posted.
    if (strand) co_await net::post(strand, net::use_awaitable);
}

void ServerHandle::shutdown(std::chrono::steady_clock::duration grace) {
    std::function<void()> close;
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        close = close_acceptor_;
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
        for (const auto& c : open) close_conn(c);
    });
}

namespace {

using Conn = ServerHandle::Conn;

remote::HttpReply body_refusal(Route route) {
    if (json_route(route)) {
        GuestRequest probe;
        probe.headers = {{"content-type", "application/json"}};
        probe.body_too_long = true;
        Json ignored;
        return *detail::json_body_refusal(probe, ignored);
    }
    return remote::error_reply(413, "too_long");
}

template <class Stream>
core::Task<bool> write_reply(Stream& stream, const remote::HttpReply& r, bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& [n, v] : r.headers) res.set(n, v);
    res.body() = r.body;
    res.keep_alive(keep);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// Completes when the peer closes (or sends anything while a reply is awaited).
core::Task<void> serve_stream(std::shared_ptr<Conn> c, std::shared_ptr<HostState> host, GuestRequest req) {
    auto opened = stream_open(host, req);
    if (auto* refused = std::get_if<remote::HttpReply>(&opened)) {
        co_await write_reply(c->stream, *refused, false);
        co_return;
    }
    http::response<http::empty_body> res{http::status::ok, 11};
    for (const auto& [n, v] : stream_head().headers) res.set(n, v);
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(c->stream, sr, net::as_tuple(net::use_awaitable));
    if (hec) co_return;
    auto& stream = c->stream;
    StreamWrite write = [&stream](std::string piece) -> core::Task<bool> {
        auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(piece)), net::as_tuple(net::use_awaitable));
        co_return !ec;
    };
    auto run = stream_run(host, std::get<StreamOpen>(std::move(opened)), write);
    auto gone = core::peer_gone(beast::get_lowest_layer(c->stream).socket());
    auto result = co_await (std::move(run) || std::move(gone));
    if (result.index() == 0) co_await net::async_write(c->stream, http::make_chunk_last(), net::as_tuple(net::use_awaitable));
}

core::Task<void> serve_conn(std::shared_ptr<ServerHandle> handle, std::shared_ptr<Conn> c, std::shared_ptr<HostState> host,
                            ServerLimits limits) {
    struct Release {
        ServerHandle* h;
        Conn* c;
        ~Release() { h->release(c); }
    } release{handle.get(), c.get()};
    auto& tcp_layer = beast::get_lowest_layer(c->stream);
    std::string peer;
    {
        beast::error_code ec;
        auto ep = tcp_layer.socket().remote_endpoint(ec);
        if (!ec) peer = ep.address().to_string();
    }
    tcp_layer.expires_after(limits.request_timeout);
    auto [hs] = co_await c->stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (hs) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        tcp_layer.expires_after(limits.request_timeout);
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read(c->stream, buffer, parser, net::as_tuple(net::use_awaitable));
        const bool too_long = ec == http::error::body_limit;
        if (ec && !too_long) break;
        tcp_layer.expires_never();
        const auto& msg = parser.get();
        GuestRequest req;
        req.method = std::string(msg.method_string());
        std::string_view target = msg.target();
        auto q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            req.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        req.client_ip = client_ip_text(peer);
        const Route route = route_of(req.method, req.path);
        if (too_long) {
            req.body_too_long = true;
            remote::HttpReply reply;
            if (route == Route::None) reply.status = 404;
            else reply = body_refusal(route);
            tcp_layer.expires_after(limits.request_timeout);
            co_await write_reply(c->stream, reply, false);
            // Read what the peer still sends (bounded), so closing does not reset the
            // connection under the refusal before the peer has read it.
            std::vector<char> sink(16384);
            std::size_t drained = 0;
            tcp_layer.expires_after(std::chrono::seconds(2));
            while (drained < 8 * 1024 * 1024) {
                auto [dec, dn] = co_await c->stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
                if (dec) break;
                drained += dn;
            }
            break;
        }
        req.body = msg.body();
        if (route == Route::Stream) {
            auto task = serve_stream(c, host, std::move(req));
            co_await std::move(task);
            break;
        }
        const bool waits = route == Route::Join || route == Route::Draft || route == Route::Text;
        const bool keep = msg.keep_alive() && !waits && !handle->closing();
        remote::HttpReply reply;
        if (waits) {
            auto task = route_request(host, std::move(req));
            auto gone = core::peer_gone(tcp_layer.socket());
            auto result = co_await (std::move(task) || std::move(gone));
            if (result.index() != 0) break;  // the guest went: the request is dropped unanswered
            reply = std::get<0>(std::move(result));
        } else {
            auto task = route_request(host, std::move(req));
            reply = co_await std::move(task);
        }
        tcp_layer.expires_after(limits.request_timeout);
        if (!co_await write_reply(c->stream, reply, keep) || !keep) break;
    }
    tcp_layer.expires_after(std::chrono::seconds(2));
    co_await c->stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

core::Task<void> accept_loop(core::Runtime& rt, std::shared_ptr<ServerHandle> handle, std::shared_ptr<tcp::acceptor> acceptor,
                             std::shared_ptr<net::ssl::context> tls, std::shared_ptr<HostState> host, ServerLimits limits) {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor->is_open()) break;
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
                net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(net::as_tuple(net::use_awaitable));
                continue;
            }
            std::cerr << "[multiplayer] server stopped: " << ec.message() << "\n";
            break;
        }
        auto strand = net::make_strand(rt.io_executor());
        boost::system::error_code pec;
        const auto protocol = sock.local_endpoint(pec).protocol();
        if (pec) continue;
        tcp::socket moved(strand, protocol, sock.release());
        auto conn = std::make_shared<Conn>(std::move(moved), *tls, strand);
        if (!handle->admit(conn)) {
            beast::error_code ignored;
            beast::get_lowest_layer(conn->stream).socket().close(ignored);
            continue;
        }
        rt.spawn_on(strand, "multiplayer connection", serve_conn(handle, conn, host, limits));
    }
}

}  // namespace

std::shared_ptr<ServerHandle> serve_mp(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                       std::shared_ptr<HostState> host, ServerLimits limits) {
    auto handle = std::make_shared<ServerHandle>(rt);
    handle->max_ = limits.max_connections;
    auto strand = net::make_strand(rt.io_executor());
    const auto protocol = acceptor.local_endpoint().protocol();
    auto shared_acceptor = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
    handle->set_acceptor_closer(strand, [strand, shared_acceptor] {
        net::post(strand, [shared_acceptor] {
            beast::error_code ec;
            shared_acceptor->close(ec);
        });
    });
    auto stop = std::make_shared<core::CancelOnStop>(rt.accept_token(), strand, [weak = std::weak_ptr<ServerHandle>(handle)] {
        if (auto h = weak.lock()) h->shutdown(std::chrono::seconds(0));
    });
    rt.spawn_on(strand, "multiplayer server",
                [](core::Runtime& r, std::shared_ptr<ServerHandle> h, std::shared_ptr<tcp::acceptor> a,
                   std::shared_ptr<net::ssl::context> t, std::shared_ptr<HostState> s, ServerLimits l,
                   std::shared_ptr<core::CancelOnStop> keep) -> core::Task<void> {
                    auto loop = accept_loop(r, h, a, t, s, l);
                    co_await std::move(loop);
                    (void)keep;
                }(rt, handle, shared_acceptor, tls, host, limits, stop));
    return handle;
}

}  // namespace ovik::multiplayer
