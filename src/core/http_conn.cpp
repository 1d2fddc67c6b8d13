#include "core/http_conn.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ovik::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using BeastParser = http::request_parser<http::string_body>;

// 0 when the framing is sound; else the refusal's status. Beast has already refused a
// Transfer-Encoding beside a Content-Length and a repeated chunked.
unsigned framing_refusal(const BeastParser& parser) {
    const auto& msg = parser.get();
    bool any = false;
    for (auto it = msg.find(http::field::transfer_encoding); it != msg.end() && it->name() == http::field::transfer_encoding; ++it) {
        any = true;
        for (const auto coding : http::token_list{it->value()})
            if (!beast::iequals(coding, "chunked")) return 501;
    }
    if (any && !parser.chunked()) return 400;  // chunked given, but not as the final coding
    return 0;
}

HttpRequest request_of(BeastParser& parser, bool too_long) {
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    const std::string_view target = msg.target();
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        req.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    req.body_too_long = too_long;
    if (!too_long) req.body = std::move(msg.body());
    req.keep_alive = msg.keep_alive();
    req.version = msg.version();
    return req;
}

bool has_length(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers)
        if (beast::iequals(name, "content-length")) return true;
    return false;
}

// The head as Beast writes it for a response whose fields were set in order, then
// keep_alive(keep), then (for a whole reply without its own) the content length.
std::string head_text(unsigned status, const HttpHeaders& headers, bool chunked, std::optional<std::size_t> length, bool keep,
                      unsigned version = 11) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status) + " ";
    out += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
    out += "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (version == 10 && keep) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep) out += "Connection: close\r\n";
    if (length && !has_length(headers)) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace

struct RequestReader::Parser {
    http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(HttpReadLimits limits) : limits_(limits), parser_(std::make_unique<Parser>()) {
    parser_->p.header_limit(static_cast<std::uint32_t>(limits.head));
    parser_->p.eager(false);  // the framing is checked between the head and the body
}

RequestReader::~RequestReader() = default;

bool RequestReader::done() const { return parser_->p.is_done(); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, pending are the awaiting caller's, which awaits this where it is made
Task<HttpRead> RequestReader::read(ConnStream& s, std::string& pending, std::chrono::steady_clock::duration limit, bool with_body,
                                   HttpHeadRules head) {
    using Clock = std::chrono::steady_clock;
    BeastParser& parser = parser_->p;
    if (with_body) parser.body_limit(limits_.body);
    else parser.body_limit(boost::none);
    const auto deadline = Clock::now() + limit;
    s.expires_after(limit);
    // From the head's first byte the sooner of the two deadlines, so a trickle cannot stretch
    // it; the request's own again once the head is whole.
    std::optional<Clock::time_point> head_deadline;
    auto expire_at = [&s](Clock::time_point at) {
        s.expires_after(std::max<Clock::duration>(at - Clock::now(), std::chrono::milliseconds(1)));
    };
    HttpRead out;
    bool too_long = false, checked = false;
    char buf[16384];
    for (;;) {
        if (!pending.empty() && head.limit && !head_deadline && !checked) {
            head_deadline = Clock::now() + *head.limit;
            if (*head_deadline < deadline) expire_at(*head_deadline);
        }
        if (!pending.empty()) {
            beast::error_code ec;
            const std::size_t used = parser.put(net::buffer(pending.data(), pending.size()), ec);
            pending.erase(0, used);
            if (ec == http::error::body_limit) {
                too_long = true;
                break;
            }
            if (ec == http::error::bad_transfer_encoding ||
                (ec == http::error::bad_content_length && parser.get().count(http::field::transfer_encoding) > 0)) {
                out.refused = 400;
                co_return out;
            }
            if (ec && ec != http::error::need_more) co_return out;
            if (!checked && parser.is_header_done()) {
                checked = true;
                out.refused = framing_refusal(parser);
                if (out.refused != 0) co_return out;
                if (head.admit) {
                    HttpRequest seen = request_of(parser, false);
                    seen.peer = s.peer_address();
                    seen.tls = s.tls();
                    if (!head.admit(seen)) co_return out;
                }
                if (!with_body) break;
                if (head_deadline && *head_deadline < deadline) expire_at(deadline);
                parser.eager(true);
            }
            if (parser.is_done()) break;
            if (!ec && used > 0) continue;
        }
        const std::size_t n = co_await s.read_some(buf, sizeof buf);
        if (n == 0) co_return out;
        pending.append(buf, n);
    }
    s.expires_never();
    out.request = request_of(parser, too_long);
    out.request->tls = s.tls();
    co_return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, pending, req are the awaiting caller's, which awaits this where it is made
Task<bool> RequestReader::read_body(ConnStream& s, std::string& pending, HttpRequest& req) {
    BeastParser& parser = parser_->p;
    parser.body_limit(limits_.body);
    parser.eager(true);
    char buf[16384];
    while (!parser.is_done()) {
        if (!pending.empty()) {
            beast::error_code ec;
            const std::size_t used = parser.put(net::buffer(pending.data(), pending.size()), ec);
            pending.erase(0, used);
            if (ec && ec != http::error::need_more) co_return false;
            if (parser.is_done()) break;
            if (!ec && used > 0) continue;
        }
        const std::size_t n = co_await s.read_some(buf, sizeof buf);
        if (n == 0) co_return false;
        pending.append(buf, n);
    }
    req.body = std::move(parser.get().body());
    req.keep_alive = parser.get().keep_alive();
    co_return true;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, pending are the awaiting caller's, which awaits this where it is made
Task<HttpRead> read_request(ConnStream& s, std::string& pending, HttpReadLimits limits, std::chrono::steady_clock::duration limit) {
    RequestReader reader(limits);
    co_return co_await reader.read(s, pending, limit, true);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, reply are the awaiting caller's, which awaits this where it is made
Task<bool> write_reply(ConnStream& s, const HttpReply& reply, bool head_only, bool keep, unsigned version) {
    const auto length = reply.no_length ? std::nullopt : std::optional<std::size_t>(reply.body.size());
    std::string bytes = head_text(reply.status, reply.headers, false, length, keep, version);
    if (!head_only) bytes += reply.body;
    co_return co_await s.write(bytes);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s, headers are the awaiting caller's, which awaits this where it is made
Task<bool> write_chunked_head(ConnStream& s, unsigned status, const HttpHeaders& headers, bool keep) {
    const std::string bytes = head_text(status, headers, true, std::nullopt, keep);
    co_return co_await s.write(bytes);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s is the awaiting caller's, which awaits this where it is made
Task<bool> write_chunk(ConnStream& s, std::string piece) {
    if (piece.empty()) co_return true;
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string bytes = size + piece + "\r\n";
    co_return co_await s.write(bytes);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s is the awaiting caller's, which awaits this where it is made
Task<bool> write_last_chunk(ConnStream& s) { co_return co_await s.write("0\r\n\r\n"); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): s is the awaiting caller's, which awaits this where it is made
Task<void> drain(ConnStream& s, std::size_t most) {
    std::vector<char> sink(16384);
    std::size_t drained = 0;
    s.expires_after(std::chrono::seconds(2));
    while (drained < most) {
        const std::size_t n = co_await s.read_some(sink.data(), sink.size());
        if (n == 0) break;
        drained += n;
    }
}

}  // namespace ovik::core
