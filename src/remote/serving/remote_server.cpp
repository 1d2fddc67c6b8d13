#include "remote/serving/remote_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_serve.hpp"
#include "remote/serving/plain_redirect.hpp"
#include "remote/serving/sessions.hpp"
#include "remote/views/vode_view.hpp"

namespace ovik::remote {

namespace net = boost::asio;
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

// The live chat stream: the current view first, then each published one while the session
// holds, a ":" comment after 15 quiet seconds.
core::Task<void> serve_stream(std::shared_ptr<RouterState> router, HttpRequest req, std::shared_ptr<core::HttpStreamOut> out) {
    RemoteShared& s = *router->shared;
    const StreamStart start = stream_open(s);
    if (!co_await out->head(200, stream_head().headers)) co_return;
    if (!co_await out->chunk("data: " + start.first + "\n\n")) co_return;

    auto timer = std::make_shared<net::steady_timer>(out->strand());
    auto wake = std::make_shared<std::function<void()>>([strand = out->strand(), weak = std::weak_ptr<net::steady_timer>(timer)] {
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
            if (!co_await out->chunk("data: " + text + "\n\n")) co_return;
        }
        timer->expires_after(std::chrono::seconds(15));
        auto gone = out->gone();
        auto waited = co_await (timer->async_wait(net::as_tuple(net::use_awaitable)) || std::move(gone));
        if (waited.index() == 1) co_return;
        const auto [ec] = std::get<0>(waited);
        if (!ec && !co_await out->chunk(":\n\n")) co_return;
    }
}

// The paired device whose cookie the request carries (its id), or none. Any browser is issued
// a record once a PIN is set; only a right PIN's unlock, while it holds, makes it a paired one.
std::optional<std::string> paired_device(RemoteShared& s, const HttpRequest& req) {
    std::string token = device_cookie_read(req);
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(s.mu);
    const Device* d = device_by_token(s, token);
    if (d == nullptr || d->unlocked_until <= s.now()) return std::nullopt;
    return token;
}

}  // namespace

std::shared_ptr<core::ListenerHandle> serve_remote(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                                   std::shared_ptr<RouterState> router, RemoteServerLimits limits) {
    core::HttpServeOptions o;
    o.listener.name = "remote";
    // Replies go out in several small TLS records (head, chunks); Nagle would hold each
    // behind the phone's delayed acknowledgement.
    o.listener.no_delay = true;
    // A second stop may only shorten the grace (the runtime's stop after remote_stop).
    o.listener.later_stop_shortens = true;
    o.admission.max_connections = limits.max_connections;
    o.admission.reserved = limits.reserved_connections;
    o.admission.max_per_address = limits.max_per_address;
    o.admission.overflow = limits.overflow_connections;
    o.admission.overflow_timeout = limits.overflow_timeout;
    o.admission.trusted = [shared = router->shared](const HttpRequest& req) { return paired_device(*shared, req); };
    o.peek_timeout = limits.peek_timeout;
    o.plain_reply = plain_http_redirect;
    o.handshake_timeout = limits.handshake_timeout;
    o.request_timeout = limits.request_timeout;
    o.head_timeout = limits.head_timeout;
    o.http2 = true;
    remote_serve_rules(o);
    auto routes = remote_routes(router, [router](HttpRequest req, std::shared_ptr<core::HttpStreamOut> out) {
        return serve_stream(router, std::move(req), std::move(out));
    });
    return core::serve_http(rt, std::move(acceptor), std::move(tls), std::move(o), std::move(routes));
}

}  // namespace ovik::remote
