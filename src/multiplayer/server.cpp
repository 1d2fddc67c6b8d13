/*
 * Binds the multiplayer listening socket and serves guests on it, one coroutine per TLS
 * connection. serve_mp hands each accepted connection to serve_conn, which takes a slot for the
 * peer's address, does the handshake, then reads requests in a loop and answers them through
 * route_request. The event stream takes over its connection and ends it, while the waiting routes
 * are raced against the guest leaving. The slots are shared by the connections of one serve_mp
 * call and guarded by a mutex.
 */
#include "multiplayer/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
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
#include "core/tls_conn_io.hpp"
#include "multiplayer/routes.hpp"
#include "multiplayer/stream.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// Set on the listener because Linux passes these options on to the sockets it accepts: after 30
// idle seconds a probe goes out, then one every 10 seconds, so a vanished guest is noticed even
// while nothing is being written. A failure throws, which the IPv6 attempt below answers by
// falling back to IPv4.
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
        // Must come before bind: with the v6-only option off, the any-address listener takes IPv4
        // guests as well, as mapped IPv6 addresses.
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
    // Any socket error above leads here, a taken port included. The first acceptor is already
    // closed by then, and an error from this second attempt goes to the caller.
    tcp::acceptor a(rt.io_context());
    a.open(tcp::v4());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind({loopback_only ? net::ip::address(net::ip::address_v4::loopback()) : net::ip::address(net::ip::address_v4::any()), port});
    a.listen(128);
    keep_alive(a);
    a.non_blocking(true);
    return a;
}

namespace {

using core::TlsConn;

// Open connections per peer address.
class AddressSlots {
public:
    explicit AddressSlots(std::size_t cap) : cap_(cap) {}
    // Counts one more connection for the address, or returns false at the cap. With a cap of 2 the
    // first two calls raise the count to 1 and 2, and the third finds 2 >= 2. Each true must be
    // matched by one give_back.
    bool take(const std::string& address) {
        std::lock_guard lock(mu_);
        auto [it, fresh] = open_.try_emplace(address, 0);
        if (it->second >= cap_) {
            // Only a cap of 0 refuses a fresh entry; erasing it keeps the map to addresses with
            // open connections.
            if (fresh) open_.erase(it);
            return false;
        }
        ++it->second;
        return true;
    }
    void give_back(const std::string& address) {
        std::lock_guard lock(mu_);
        if (auto it = open_.find(address); it != open_.end() && --it->second == 0) open_.erase(it);
    }

private:
    std::mutex mu_;
    const std::size_t cap_;
    std::map<std::string, std::size_t> open_;
};

// Has the JSON body rule itself word the refusal, from a made-up request flagged too long. The
// result is dereferenced unchecked, so the probe must stay one that the rule refuses.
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

core::Task<bool> write_reply(TlsConn& c, const remote::HttpReply& r, bool keep) {
    return core::tls_write_reply(c, r.status, r.headers, r.body, false, keep);
}

// Completes when the peer closes (or sends anything while a reply is awaited).
core::Task<void> serve_stream(std::shared_ptr<TlsConn> c, std::shared_ptr<HostState> host, GuestRequest req) {
    // A refusal has to be settled before the chunked head goes out, since the status cannot change
    // after that.
    auto opened = stream_open(host, req);
    if (auto* refused = std::get_if<remote::HttpReply>(&opened)) {
        co_await write_reply(*c, *refused, false);
        co_return;
    }
    if (!co_await core::tls_write_chunked_head(*c, 200, stream_head().headers, false)) co_return;
    // The lambda holds a reference to the connection; c in this coroutine's frame keeps it alive
    // until both tasks below have ended.
    StreamWrite write = [&conn = *c](std::string piece) -> core::Task<bool> { co_return co_await core::tls_write_chunk(conn, piece); };
    auto run = stream_run(host, std::get<StreamOpen>(std::move(opened)), write);
    auto gone = core::peer_gone(beast::get_lowest_layer(c->stream).socket());
    // Whichever side ends first cancels the other. Index 0 means stream_run finished by itself, so
    // the last chunk can still be sent; otherwise the guest has gone.
    auto result = co_await (std::move(run) || std::move(gone));
    if (result.index() == 0) co_await core::tls_write_last_chunk(*c);
}

core::Task<void> serve_conn(std::shared_ptr<core::TlsServerHandle> handle, std::shared_ptr<TlsConn> c,
                            std::shared_ptr<HostState> host, ServerLimits limits, std::shared_ptr<AddressSlots> slots) {
    auto& tcp_layer = beast::get_lowest_layer(c->stream);
    const std::string peer = core::tls_peer_address(*c);
    const std::string client_ip = client_ip_text(peer);
    // Counted by the address itself: client_ip names every loopback address alike.
    if (!slots->take(peer)) co_return;  // closed as it arrived
    // Returns the slot on each way out after take, exceptions included. It refers to peer, so it
    // must be declared after it to be destroyed first.
    struct GiveBack {
        AddressSlots& slots;
        const std::string& address;
        ~GiveBack() { slots.give_back(address); }
    } give_back{*slots, peer};
    using Clock = std::chrono::steady_clock;
    // One deadline covers the handshake and the first request together. If first_wait is 10 s and
    // the handshake takes 4, the request has about 6 left; once the time is used up, the wait is
    // held at 1 ms rather than going to zero or below.
    const auto first_wait = std::min(limits.first_request_timeout, limits.request_timeout);
    const auto first_deadline = Clock::now() + first_wait;
    if (!co_await core::tls_handshake(*c, first_wait)) co_return;
    // Lives across the loop's turns, so bytes read beyond one request are still there for the
    // next.
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        const auto wait = first ? std::max<Clock::duration>(first_deadline - Clock::now(), std::chrono::milliseconds(1))
                                : limits.request_timeout;
        auto read = core::tls_read_request(*c, buffer, kBodyLimit, wait);
        auto got = co_await std::move(read);
        if (!got) break;
        GuestRequest req;
        req.method = std::move(got->method);
        req.path = std::move(got->path);
        req.query = std::move(got->query);
        req.headers = std::move(got->headers);
        req.client_ip = client_ip;
        const Route route = route_of(req.method, req.path);
        // The handler is not run for an oversized body. The reply goes out first, then up to 8 MiB
        // of remaining input is read away, because closing a socket with unread data can reset it
        // and lose the reply before the guest sees it.
        if (got->body_too_long) {
            req.body_too_long = true;
            remote::HttpReply reply;
            if (route == Route::None) reply.status = 404;
            else reply = body_refusal(route);
            tcp_layer.expires_after(limits.request_timeout);
            co_await write_reply(*c, reply, false);
            co_await core::tls_drain(*c, 8 * 1024 * 1024);
            break;
        }
        req.body = std::move(got->body);
        if (route == Route::Stream) {
            auto task = serve_stream(c, host, std::move(req));
            co_await std::move(task);
            break;
        }
        // These handlers may wait long, so they are raced against the guest leaving. That watch
        // can also end on incoming data, so such a connection is not reused after its reply.
        const bool waits = route == Route::Join || route == Route::Draft || route == Route::Text;
        const bool keep = got->keep_alive && !waits && !handle->closing();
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
        // Re-arms the stream's timer, so the write gets a full request_timeout of its own.
        tcp_layer.expires_after(limits.request_timeout);
        if (!co_await write_reply(*c, reply, keep) || !keep) break;
    }
    co_await core::tls_close(*c);
}

}  // namespace

std::shared_ptr<core::TlsServerHandle> serve_mp(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                                std::shared_ptr<HostState> host, ServerLimits limits) {
    core::TlsServerOptions options;
    options.name = "multiplayer";
    options.max_connections = limits.max_connections;
    // Captured by value in the handler, so one count spans this listener's connections.
    // max_connections caps the total, max_per_address each peer.
    auto slots = std::make_shared<AddressSlots>(limits.max_per_address);
    return core::serve_tls(rt, std::move(acceptor), std::move(tls), std::move(options),
                           [host, limits, slots](std::shared_ptr<core::TlsServerHandle> h, std::shared_ptr<TlsConn> c) {
                               return serve_conn(std::move(h), std::move(c), host, limits, slots);
                           });
}

}  // namespace ovik::multiplayer
