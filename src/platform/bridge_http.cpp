#include "platform/bridge_http.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/error.hpp"
#include "platform/bridge_core.hpp"
#include "platform/bridge_origin.hpp"
#include "platform/bridge_ws.hpp"
#include "platform/url_target.hpp"

namespace ovik::platform::bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

using ByteResponse = http::response<http::vector_body<std::uint8_t>>;

bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

std::shared_ptr<ByteResponse> make_scheme_response(SchemeResponse r, unsigned version, bool keep_alive) {
    auto res = std::make_shared<ByteResponse>();
    res->version(version);
    res->result(r.status >= 100 && r.status <= 599 ? static_cast<unsigned>(r.status) : 500u);
    if (!r.content_type.empty() && header_safe(r.content_type)) res->set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) {
        if (!name.empty() && header_safe(name) && header_safe(value)) res->set(name, value);
    }
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    return res;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket socket) : core_(std::move(core)), stream_(std::move(socket)) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(kMaxRequestBody);
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    template <class Message>
    void write(std::shared_ptr<Message> res) {
        stream_.expires_after(kIdleTimeout);
        const bool close_after = res->need_eof();
        http::async_write(stream_, *res, [self = shared_from_this(), res, close_after](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (close_after)
                self->shutdown();
            else
                self->read();
        });
    }

private:
    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec) return;  // timeout, reset, oversized or malformed request: drop the connection
        route(parser_->release());
    }

    void shutdown() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    void reply_text(const UpgradeRequest& req, http::status status, std::string_view text, bool close_after) {
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::string(text);
        res->keep_alive(req.keep_alive() && !close_after);
        res->prepare_payload();
        write(std::move(res));
    }

    // The Host a page on this machine sends: the bridge's own address, never a name some site
    // made resolve to it.
    bool addressed_to_us(const UpgradeRequest& req) const {
        beast::error_code ec;
        const auto local = stream_.socket().local_endpoint(ec);
        return !ec && bridge_host_allowed(req[http::field::host], local.port());
    }

    bool authorized(const UpgradeRequest& req, const RequestTarget& target) const {
        const std::string_view auth = req[http::field::authorization];
        if (starts_with_nocase(auth, "Bearer ") && core_->authorized(auth.substr(7))) return true;
        auto it = target.query.find("token");
        return it != target.query.end() && core_->authorized(it->second);
    }

    void route(UpgradeRequest req) {
        const bool upgrade = beast::websocket::is_upgrade(req);
        auto target = parse_target(req.target());
        if (!target) return reply_text(req, http::status::bad_request, "bad request target", true);
        if (!addressed_to_us(req)) return reply_text(req, http::status::forbidden, "forbidden host", true);
        if (upgrade && !bridge_origin_allowed(req[http::field::origin], core_->options.extra_origins))
            return reply_text(req, http::status::forbidden, "forbidden origin", true);
        if (!authorized(req, *target)) return reply_text(req, http::status::unauthorized, "unauthorized", upgrade);

        if (upgrade) {
            if (target->path == "/ipc") {
                auto window = target->query.find("window");
                if (window == target->query.end() || window->second.empty())
                    return reply_text(req, http::status::bad_request, "missing window label", true);
                return open_ipc_session(core_, std::move(stream_), std::move(req), window->second);
            }
            if (target->path == "/platform") return open_platform_session(core_, std::move(stream_), std::move(req));
            return reply_text(req, http::status::not_found, "not found", true);
        }

        // GET /<scheme>/<path>
        const std::string& path = target->path;
        const auto slash = path.find('/', 1);
        std::optional<SchemeHandler> handler;
        if (slash != std::string::npos && slash > 1) handler = core_->scheme(path.substr(1, slash - 1));
        if (!handler) return reply_text(req, http::status::not_found, "not found", false);
        if (req.method() != http::verb::get) return reply_text(req, http::status::method_not_allowed, "method not allowed", false);
        auto decoded = percent_decode(std::string_view(path).substr(slash + 1), false);
        if (!decoded || decoded->find('\0') != std::string::npos)
            return reply_text(req, http::status::bad_request, "bad request path", false);

        SchemeRequest request;
        request.method = std::string(req.method_string());
        request.path = std::move(*decoded);
        request.raw_path = path.substr(slash + 1);
        // The bridge's secret is not the handler's business.
        request.query = std::move(target->query);
        request.query.erase("token");
        request.raw_query = query_without(target->raw_query, "token");
        start_scheme(std::move(*handler), std::move(request), req.version(), req.keep_alive());
    }

    // Settles one scheme request once, from any thread; a responder dropped unanswered
    // answers 500 so the page never waits forever. The waiting session stays parked in the
    // core, so a responder kept by a stray thread never owns a socket.
    struct Answer {
        std::weak_ptr<Core> core;
        std::uint64_t parked = 0;
        unsigned version = 11;
        bool keep_alive = false;
        std::atomic<bool> done{false};

        void send(SchemeResponse r) {
            if (done.exchange(true)) return;
            auto res = make_scheme_response(std::move(r), version, keep_alive);
            auto c = core.lock();
            if (!c) return;
            if (auto session = std::static_pointer_cast<HttpSession>(c->unpark(parked))) {
                auto executor = session->stream_.get_executor();
                net::post(executor, [session = std::move(session), res = std::move(res)] { session->write(res); });
            }
        }
        ~Answer() {
            if (!done.load()) send(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
        }
    };

    void start_scheme(SchemeHandler handler, SchemeRequest request, unsigned version, bool keep_alive) {
        auto answer = std::make_shared<Answer>();
        answer->core = core_;
        answer->parked = core_->park(shared_from_this());
        answer->version = version;
        answer->keep_alive = keep_alive;
        SchemeResponder responder = [answer](SchemeResponse r) { answer->send(std::move(r)); };
        answer.reset();
        core_->run_scheme_job([handler = std::move(handler), request = std::move(request), responder = std::move(responder)] {
            try {
                handler(request, responder);
            } catch (const std::exception& e) {
                std::cerr << "[bridge] scheme handler failed: " << error_text(e) << "\n";
                responder(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
            }
        });
    }

    std::shared_ptr<Core> core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void serve_connection(std::shared_ptr<Core> core, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(std::move(core), std::move(socket))->read();
}

}  // namespace ovik::platform::bridge
