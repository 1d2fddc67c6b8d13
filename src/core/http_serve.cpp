#include "core/http_serve.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.hpp"
#include "core/http2_conn.hpp"
#include "core/http_routing.hpp"
#include "core/socket_wait.hpp"

namespace ovik::core {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace net::experimental::awaitable_operators;

const HttpRoute* find_route(const std::vector<HttpRoute>& routes, std::string_view path) {
    for (const auto& r : routes) {
        switch (r.match) {
            case PathMatch::Exact:
                if (path == r.path) return &r;
                break;
            case PathMatch::Prefix:
                if (path.starts_with(r.path)) return &r;
                break;
            case PathMatch::Segment:
                if (path.starts_with(r.path) && path.size() > r.path.size() &&
                    path.find('/', r.path.size()) == std::string_view::npos)
                    return &r;
                break;
        }
    }
    return nullptr;
}

HttpReply HttpServerCore::finished(HttpReply r) const {
    if (options.finish) options.finish(r);
    return r;
}

std::string HttpServerCore::allow_of(const HttpRoute& route) const {
    return route.method + (options.get_answers_head && route.method == "GET" ? ",HEAD" : "");
}

HttpJudged judge_request(const HttpServerCore& server, const HttpRequest& req) {
    const HttpServeOptions& o = server.options;
    const std::string method = o.get_answers_head && req.method == "HEAD" ? "GET" : req.method;
    HttpJudged j;
    if (o.guard) j.refusal = o.guard(req);
    if (j.refusal) return j;
    const HttpRoute* route = find_route(server.routes, req.path);
    if (!route) j.refusal = o.not_found(req);
    else if (!route->method.empty() && route->method != method) j.refusal = o.wrong_method(req, server.allow_of(*route));
    else if (req.body_too_long) j.refusal = route->too_long ? route->too_long(req) : o.too_long(req);
    if (!j.refusal && route->input && !o.body_after_head) j.refusal = route->input(req);
    if (!j.refusal && route->guard) j.refusal = route->guard(req);
    if (!j.refusal) j.route = route;
    return j;
}

namespace {

struct Server : HttpServerCore {
    std::shared_ptr<ConnAdmission> admission;
    Server(Runtime& rt, HttpServeOptions o, std::vector<HttpRoute> r) : HttpServerCore(rt, std::move(o), std::move(r)) {
        if (options.admission.any()) admission = std::make_shared<ConnAdmission>(options.admission);
    }
};

// Closes the connection from any thread: what it waits on fails and its coroutine ends.
std::function<void()> conn_cutter(const std::shared_ptr<Conn>& c) {
    return [weak = std::weak_ptr<Conn>(c)] {
        auto conn = weak.lock();
        if (!conn) return;
        net::post(conn->strand, [conn] {
            boost::system::error_code ec;
            auto& sock = conn->stream->socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
    };
}

// Whom the admission counts the connection's peer as.
std::string admission_owner(const HttpAdmissionRules& rules, ConnStream& s, const std::string& address) {
    if (!rules.owner) return address;
    boost::system::error_code ec;
    const auto peer = s.socket().remote_endpoint(ec);
    return ec ? address : rules.owner(peer);
}

// Marks the connection as answering while it lives.
struct Answering {
    explicit Answering(AdmissionTicket* t) : ticket(t) {
        if (ticket) ticket->busy(true);
    }
    ~Answering() {
        if (ticket) ticket->busy(false);
    }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    AdmissionTicket* ticket;
};

// Waits for the first byte within `limit`; the byte (not consumed), or -1 when the peer
// closed first, or nothing on a failure or time-out.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock is the awaiting caller's, which awaits this where it is made
Task<std::optional<int>> peek_first(tcp::socket& sock, Clock::duration limit) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto waited = co_await (wait_readable(sock) || timer.async_wait(net::as_tuple(net::use_awaitable)));
    if (waited.index() != 0 || std::get<0>(waited)) co_return std::nullopt;
    unsigned char byte = 0;
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) co_return std::nullopt;
    co_return n == 0 ? -1 : static_cast<int>(byte);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock, plain are the awaiting caller's, which awaits this where it is made
Task<void> answer_plain(tcp::socket& sock, const std::function<std::string(std::string_view)>& plain) {
    char buf[1024];
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const std::string reply = plain(std::string_view(buf, ec ? 0 : n));
    co_await net::async_write(sock, net::buffer(reply), net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

class StreamOut final : public HttpStreamOut {
public:
    explicit StreamOut(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
    const IoStrand& strand() const override { return c_->strand; }
    Task<bool> reply(HttpReply r) override { co_return co_await write_reply(*c_->stream, r, false, false); }
    Task<bool> head(unsigned status, HttpHeaders headers) override {
        co_return co_await write_chunked_head(*c_->stream, status, headers, false);
    }
    Task<bool> chunk(std::string piece) override { return write_chunk(*c_->stream, std::move(piece)); }
    Task<bool> last() override { return write_last_chunk(*c_->stream); }
    Task<void> gone() override { return peer_gone(c_->stream->socket()); }

private:
    std::shared_ptr<Conn> c_;
};

// A reply whose body comes piece by piece, written chunked. False when the connection can't
// go on: the peer went, or the body aborted (then the connection is cut without the last
// chunk, so the peer sees the body break off).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, r are the awaiting caller's, which awaits this where it is made
Task<bool> write_streamed(ConnStream& s, const HttpReply& r, bool keep) {
    if (!co_await write_chunked_head(s, r.status, r.headers, keep)) co_return false;
    std::string piece;
    for (;;) {
        auto next = r.stream->next(piece);
        const auto step = co_await std::move(next);
        if (step == ReplyStream::Step::Abort) co_return false;
        if (step == ReplyStream::Step::End) break;
        if (!co_await write_chunk(s, piece)) co_return false;
    }
    co_return co_await write_last_chunk(s);
}

// The body of a request whose head has been judged: "100 Continue" first when the client
// waits for it. A body that stops arriving ends the read, not the connection, so the refusal
// still goes out: the timer cancels the read, and `reading` keeps a late expiry off what follows.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): reader, pending, req are the awaiting caller's, which awaits this where it is made
Task<bool> read_body(std::shared_ptr<Conn> c, RequestReader& reader, std::string& pending, HttpRequest& req, Clock::duration limit) {
    ConnStream& s = *c->stream;
    if (const auto* expect = req.find_header("expect"); expect && ascii_iequal(*expect, "100-continue")) {
        if (!co_await s.write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }
    auto reading = std::make_shared<bool>(true);
    net::steady_timer stalled(c->strand, limit);
    stalled.async_wait([c, reading](const boost::system::error_code& e) {
        boost::system::error_code ignored;
        if (!e && *reading) c->stream->socket().cancel(ignored);
    });
    auto body = reader.read_body(s, pending, req);
    const bool whole = co_await std::move(body);
    *reading = false;
    stalled.cancel();
    co_return whole;
}

Task<void> serve_conn(std::shared_ptr<ListenerHandle> handle, std::shared_ptr<Conn> c, std::shared_ptr<Server> server) {
    const HttpServeOptions& o = server->options;
    ConnStream& s = *c->stream;
    const std::string peer = s.peer_address();
    std::shared_ptr<AdmissionTicket> ticket;
    if (server->admission) {
        ticket = server->admission->arrive(admission_owner(o.admission, s, peer), c->strand, conn_cutter(c));
        if (!ticket) co_return;  // no place: closed as it arrived
    }
    const auto started = Clock::now();

    if (o.peek_timeout > Clock::duration::zero()) {
        auto peek = peek_first(s.socket(), o.peek_timeout);
        const auto first = co_await std::move(peek);
        if (!first) co_return;
        if (*first >= 0 && *first != 0x16) {
            auto task = answer_plain(s.socket(), o.plain_reply);
            co_await std::move(task);
            co_return;
        }
    }
    if (!co_await s.handshake(o.handshake_timeout)) co_return;
    if (o.http2 && s.alpn() == "h2") {
        auto task = serve_http2(server, handle, c, started, ticket);
        co_await std::move(task);
        co_await s.close();
        co_return;
    }
    HttpHeadRules head_rules{o.head_timeout, nullptr};
    if (ticket) head_rules.admit = [&ticket](const HttpRequest& req) { return ticket->head(req); };
    std::string pending;
    for (bool first = true;; first = false) {
        const auto wait = first && o.first_request_timeout
                              ? std::max<Clock::duration>(started + *o.first_request_timeout - Clock::now(), std::chrono::milliseconds(1))
                              : o.request_timeout;
        RequestReader reader(o.limits);
        auto read = reader.read(s, pending, wait, !o.body_after_head, head_rules);
        HttpRead got = co_await std::move(read);
        if (got.refused != 0) {
            HttpReply refusal;
            refusal.status = got.refused;
            refusal.headers = {{"content-type", "text/plain; charset=utf-8"}};
            refusal.body = got.refused == 501 ? "Transfer-Encoding not supported" : "Bad request framing";
            s.expires_after(o.request_timeout);
            co_await write_reply(s, server->finished(std::move(refusal)), false, false);
            break;
        }
        if (!got.request) break;
        HttpRequest req = std::move(*got.request);
        req.peer = peer;
        const Answering answering(ticket.get());
        const bool too_long = req.body_too_long;
        const bool head = o.get_answers_head && req.method == "HEAD";
        auto [refusal, route] = judge_request(*server, req);
        if (!refusal && route->upgrade) {
            if (req.websocket_upgrade()) {
                auto task = route->upgrade(std::move(req), c, std::move(pending));
                co_await std::move(task);
                co_return;
            }
            if (!route->handler) refusal = o.not_found(req);
        }
        const unsigned version = o.reply_in_request_version && req.version == 10 ? 10 : 11;

        bool keep_body = true;  // what a body left unread or cut off leaves of the connection
        if (!refusal && o.body_after_head && !reader.done()) {
            if (!route->reads_body) {
                keep_body = false;
            } else {
                auto body = read_body(c, reader, pending, req, o.body_timeout);
                if (!co_await std::move(body)) {
                    keep_body = false;
                    refusal = route->too_long ? route->too_long(req) : o.too_long(req);
                }
            }
        } else if (o.body_after_head && !reader.done()) {
            keep_body = false;
        }
        if (!refusal && o.body_after_head && route->input) refusal = route->input(req);

        if (!refusal && route->stream && req.method == "GET") {
            auto task = route->stream(std::move(req), std::make_shared<StreamOut>(c));
            co_await std::move(task);
            break;
        }
        const bool waits = !refusal && route->waits;
        const bool closes = !refusal && route->close_after;  // a refusal is not the row's reply
        bool keep = !too_long && keep_body && req.keep_alive && !closes && !handle->closing();
        HttpReply reply;
        if (refusal) {
            reply = std::move(*refusal);
        } else if (waits) {
            auto task = route->handler(std::move(req));
            auto gone = peer_gone(s.socket());
            auto result = co_await (std::move(task) || std::move(gone));
            if (result.index() != 0) break;  // the peer went: the request is dropped unanswered
            reply = std::get<0>(std::move(result));
        } else {
            auto task = route->handler(std::move(req));
            reply = co_await std::move(task);
        }
        if (handle->cutting()) break;  // stopped without grace while the handler ran
        reply = server->finished(std::move(reply));
        if (reply.drop) break;
        keep = keep && !reply.close;
        if (reply.stream && !head) {
            // The body may take as long as its source does: no time limit while it streams.
            if (!co_await write_streamed(s, reply, keep) || !keep) break;
            continue;
        }
        s.expires_after(o.request_timeout);
        if (!co_await write_reply(s, reply, head, keep, version)) break;
        if (too_long) co_await drain(s, o.drain_most);
        if (!keep) break;
    }
    co_await s.close();
}

}  // namespace

std::shared_ptr<ListenerHandle> serve_http(Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                           HttpServeOptions options, std::vector<HttpRoute> routes) {
    // A server that names none of its own refusals gets plain ones.
    auto plain = [](unsigned status, std::string text) {
        HttpReply r;
        r.status = status;
        r.headers = {{"content-type", "text/plain; charset=utf-8"}};
        r.body = std::move(text);
        return r;
    };
    if (!options.not_found) options.not_found = [plain](const HttpRequest&) { return plain(404, "Not Found"); };
    if (!options.wrong_method)
        options.wrong_method = [plain](const HttpRequest&, const std::string& allow) {
            auto r = plain(405, "Method Not Allowed");
            r.headers.emplace_back("allow", allow);
            return r;
        };
    if (!options.too_long) options.too_long = [plain](const HttpRequest&) { return plain(413, "Payload Too Large"); };
    ListenerOptions listener = options.listener;
    auto server = std::make_shared<Server>(rt, std::move(options), std::move(routes));
    return serve_listener(rt, std::move(acceptor), std::move(tls), std::move(listener),
                          [server](std::shared_ptr<ListenerHandle> h, std::shared_ptr<Conn> c) {
                              return serve_conn(std::move(h), std::move(c), server);
                          });
}

}  // namespace ovik::core
