#include "platform/bridge_http.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/http_serve.hpp"
#include "platform/bridge_core.hpp"
#include "platform/bridge_origin.hpp"
#include "platform/bridge_ws.hpp"
#include "platform/url_target.hpp"

namespace ovik::platform::bridge {
namespace {

namespace net = boost::asio;
using core::HttpReply;
using core::HttpRequest;

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

HttpReply text_reply(unsigned status, std::string_view text, bool close) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::string(text);
    r.close = close;
    return r;
}

std::string target_of(const HttpRequest& req) { return req.query.empty() ? req.path : req.path + "?" + req.query; }

// The scheme a path names: its first segment, when another follows.
std::optional<SchemeHandler> scheme_of(const Core& core, std::string_view path) {
    const auto slash = path.find('/', 1);
    if (slash == std::string_view::npos || slash <= 1) return std::nullopt;
    return core.scheme(std::string(path.substr(1, slash - 1)));
}

// A handler's header replaces any earlier one of the same name (case ignored), and the loop
// writes the framing headers itself.
void set_header(core::HttpHeaders& headers, const std::string& name, const std::string& value) {
    std::erase_if(headers, [&](const core::HttpHeader& h) { return core::ascii_iequal(h.first, name); });
    headers.emplace_back(name, value);
}

HttpReply reply_of(SchemeResponse r) {
    HttpReply out;
    out.status = r.status >= 100 && r.status <= 599 ? static_cast<unsigned>(r.status) : 500u;
    if (!r.content_type.empty() && header_safe(r.content_type)) set_header(out.headers, "Content-Type", r.content_type);
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || !header_safe(name) || !header_safe(value)) continue;
        if (core::ascii_iequal(name, "content-length") || core::ascii_iequal(name, "transfer-encoding") ||
            core::ascii_iequal(name, "connection"))
            continue;
        set_header(out.headers, name, value);
    }
    out.body.assign(r.body.begin(), r.body.end());
    return out;
}

using AnswerChannel = net::experimental::concurrent_channel<void(boost::system::error_code, SchemeResponse)>;

// Parked in the core while a scheme request waits: the core's shutdown drops it, which ends
// the wait without an answer.
struct Waiting {
    explicit Waiting(std::shared_ptr<AnswerChannel> c) : channel(std::move(c)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { channel->close(); }
    const std::shared_ptr<AnswerChannel> channel;
};

// Settles one scheme request once, from any thread; a responder dropped unanswered answers
// 500 so the page never waits forever.
struct Answer {
    std::weak_ptr<Core> core;
    std::uint64_t parked = 0;
    std::atomic<bool> done{false};

    void send(SchemeResponse r) {
        if (done.exchange(true)) return;
        auto c = core.lock();
        if (!c) return;
        if (auto waiting = std::static_pointer_cast<Waiting>(c->unpark(parked)))
            waiting->channel->try_send(boost::system::error_code{}, std::move(r));
    }
    ~Answer() {
        if (!done.load()) send(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
    }
};

// The scheme's answer, from its pool; nothing once the bridge has shut down.
core::Task<std::optional<SchemeResponse>> answer_from_pool(std::shared_ptr<Core> core, SchemeHandler handler, SchemeRequest request) {
    auto channel = std::make_shared<AnswerChannel>(co_await net::this_coro::executor, 1);
    auto answer = std::make_shared<Answer>();
    answer->core = core;
    answer->parked = core->park(std::make_shared<Waiting>(channel));
    SchemeResponder responder = [answer](SchemeResponse r) { answer->send(std::move(r)); };
    answer.reset();
    core->run_scheme_job([handler = std::move(handler), request = std::move(request), responder = std::move(responder)] {
        try {
            handler(request, responder);
        } catch (const std::exception& e) {
            std::cerr << "[bridge] scheme handler failed: " << error_text(e) << "\n";
            responder(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
        }
    });
    auto [ec, response] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(response);
}

// GET /<scheme>/<path>: the path decoded, the bridge's token kept from the handler.
core::Task<HttpReply> scheme_route(std::shared_ptr<Core> core, HttpRequest req) {
    // Only /ipc and /platform become WebSockets.
    if (req.websocket_upgrade()) co_return text_reply(404, "not found", true);
    auto target = parse_target(target_of(req));
    if (!target) co_return text_reply(400, "bad request target", true);  // the guard has let no such target through
    const std::string& path = target->path;
    auto handler = scheme_of(*core, path);
    if (!handler) co_return text_reply(404, "not found", false);
    const auto slash = path.find('/', 1);
    auto decoded = percent_decode(std::string_view(path).substr(slash + 1), false);
    if (!decoded || decoded->find('\0') != std::string::npos) co_return text_reply(400, "bad request path", false);

    SchemeRequest request;
    request.method = req.method;
    request.path = std::move(*decoded);
    request.raw_path = path.substr(slash + 1);
    request.query = std::move(target->query);
    request.query.erase("token");
    request.raw_query = query_without(target->raw_query, "token");
    auto answer = answer_from_pool(core, std::move(*handler), std::move(request));
    auto response = co_await std::move(answer);
    if (!response) {
        HttpReply none;
        none.drop = true;
        co_return none;
    }
    co_return reply_of(std::move(*response));
}

// Every request, in this order: a target that is a path, a Host naming the bridge itself
// (never a name some site made resolve to it), a page's Origin for a WebSocket, the token
// (as a bearer or the query's `token`). A body over the cap ends the connection unanswered.
std::optional<HttpReply> bridge_guard(const Core& core, const HttpRequest& req) {
    if (req.body_too_long) {
        HttpReply none;
        none.drop = true;
        return none;
    }
    const bool upgrade = req.websocket_upgrade();
    const auto target = parse_target(target_of(req));
    if (!target) return text_reply(400, "bad request target", true);
    const auto* host = req.find_header("host");
    if (!bridge_host_allowed(host ? *host : std::string_view(), core.port)) return text_reply(403, "forbidden host", true);
    const auto* origin = req.find_header("origin");
    if (upgrade && !bridge_origin_allowed(origin ? *origin : std::string_view(), core.options.extra_origins))
        return text_reply(403, "forbidden origin", true);
    const auto* auth = req.find_header("authorization");
    bool authorized = auth && auth->size() >= 7 && core::ascii_iequal(std::string_view(*auth).substr(0, 7), "Bearer ") &&
                      core.authorized(std::string_view(*auth).substr(7));
    if (!authorized) {
        auto it = target->query.find("token");
        authorized = it != target->query.end() && core.authorized(it->second);
    }
    if (!authorized) return text_reply(401, "unauthorized", upgrade);
    return std::nullopt;
}

std::optional<HttpReply> window_named(const HttpRequest& req) {
    if (!req.websocket_upgrade()) return std::nullopt;
    const auto target = parse_target(target_of(req));
    if (!target) return text_reply(400, "bad request target", true);
    auto window = target->query.find("window");
    if (window == target->query.end() || window->second.empty()) return text_reply(400, "missing window label", true);
    return std::nullopt;
}

}  // namespace

std::shared_ptr<core::ListenerHandle> serve_bridge(std::shared_ptr<Core> core, net::ip::tcp::acceptor acceptor) {
    core::HttpServeOptions o;
    o.listener.name = "bridge";
    o.listener.no_delay = true;
    // The runtime's stop cuts what the bridge's own close left a grace.
    o.listener.later_stop_shortens = true;
    o.limits.body = kMaxRequestBody;
    o.request_timeout = kIdleTimeout;
    o.reply_in_request_version = true;
    const std::weak_ptr<Core> weak = core;
    o.guard = [weak](const HttpRequest& req) -> std::optional<HttpReply> {
        auto c = weak.lock();
        if (!c) return text_reply(404, "not found", true);
        return bridge_guard(*c, req);
    };
    o.not_found = [](const HttpRequest& req) { return text_reply(404, "not found", req.websocket_upgrade()); };
    // A scheme's path with another method is not allowed (without an Allow: as the bridge
    // always answered); any other path is not found.
    o.wrong_method = [weak](const HttpRequest& req, const std::string&) {
        auto c = weak.lock();
        if (c && scheme_of(*c, req.path)) return text_reply(405, "method not allowed", false);
        return text_reply(404, "not found", false);
    };
    o.too_long = [](const HttpRequest&) {
        HttpReply none;
        none.drop = true;
        return none;
    };

    // The upgrade rows leave any bytes read past the request unused: a client sends no frame
    // before the handshake's answer.
    std::vector<core::HttpRoute> routes;
    {
        core::HttpRoute r;
        r.method = "GET";
        r.path = "/ipc";
        r.guard = window_named;
        r.upgrade = [core](HttpRequest req, std::shared_ptr<core::Conn> conn, std::string) {
            const auto target = parse_target(target_of(req));
            std::string label = target ? target->query.at("window") : std::string();
            return serve_ipc_socket(core, std::move(req), std::move(conn), std::move(label));
        };
        routes.push_back(std::move(r));
    }
    {
        core::HttpRoute r;
        r.method = "GET";
        r.path = "/platform";
        r.upgrade = [core](HttpRequest req, std::shared_ptr<core::Conn> conn, std::string) {
            return serve_platform_socket(core, std::move(req), std::move(conn));
        };
        routes.push_back(std::move(r));
    }
    {
        core::HttpRoute r;
        r.method = "GET";
        r.path = "/";
        r.match = core::PathMatch::Prefix;
        r.handler = [core](HttpRequest req) { return scheme_route(core, std::move(req)); };
        routes.push_back(std::move(r));
    }
    auto& runtime = core->runtime;
    return core::serve_http(runtime, std::move(acceptor), nullptr, std::move(o), std::move(routes));
}

}  // namespace ovik::platform::bridge
