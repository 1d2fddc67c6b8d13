#include "account/link_page.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "account/site_route.hpp"
#include "core/utf8.hpp"

namespace ovik::account {
namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kReadLimit = 16384;
constexpr auto kReadTimeout = std::chrono::seconds(4);

const std::string kPageHead =
    "<!doctype html><meta charset=utf-8><body style=\""
    "font-family:system-ui;background:#111;color:#eee;text-align:center;padding-top:15vh\"";

// The second piece of the request line, split at runs of Unicode white space.
std::string request_target(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::u32string cps = core::code_points_lossy(line);
    int piece = 0;
    std::string current;
    bool in_piece = false;
    for (char32_t cp : cps) {
        if (core::is_unicode_space(cp)) {
            if (in_piece) {
                if (++piece == 2) return current;
                current.clear();
                in_piece = false;
            }
            continue;
        }
        in_piece = true;
        core::append_utf8(current, cp);
    }
    if (in_piece && ++piece == 2) return current;
    return {};
}

}  // namespace

const std::string kLinkSuccessPage =
    kPageHead + "><h2>Qel Vevu linked \xE2\x9C\x93</h2><p>You can close this tab and return to the app.</p></body>";
const std::string kLinkFailurePage =
    kPageHead + "><h2>Linking didn't complete</h2><p>You can close this tab and try again from the app.</p></body>";

PageOutcome link_page_outcome(std::string_view request, std::string_view expected_state, std::string& answer) {
    const std::string target = request_target(core::utf8_lossy(request));
    const auto qmark = target.find('?');
    std::string_view q = qmark == std::string::npos ? std::string_view() : std::string_view(target).substr(qmark + 1);
    std::string token, state, error, refresh;
    while (!q.empty()) {
        const auto amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        if (key != "token" && key != "state" && key != "error" && key != "refresh") continue;
        std::string value = form_value_decode(piece.substr(eq + 1));
        (key == "token" ? token : key == "state" ? state : key == "error" ? error : refresh) = std::move(value);
    }
    PageOutcome out;
    if (token.empty() && state.empty() && error.empty()) {
        answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        out.keep_waiting = true;
        return out;
    }
    const bool success = error.empty() && !token.empty() && state == expected_state;
    const std::string& page = success ? kLinkSuccessPage : kLinkFailurePage;
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
             "\r\nConnection: close\r\n\r\n" + page;
    if (error == "cancelled")
        out.failure = BrowserLinkFailure{LinkFailureKind::Cancelled, {}};
    else if (!error.empty())
        out.failure = BrowserLinkFailure{LinkFailureKind::Refused, error};
    else if (state != expected_state)
        out.failure = BrowserLinkFailure{LinkFailureKind::StateMismatch, {}};
    else if (token.empty())
        out.failure = BrowserLinkFailure{LinkFailureKind::NoToken, {}};
    else
        out.tokens = LinkTokens{token, refresh};
    return out;
}

core::Task<PageOutcome> link_page_serve(boost::asio::ip::tcp::socket socket, std::string expected_state) {
    namespace asio = boost::asio;
    boost::beast::tcp_stream stream(std::move(socket));
    std::string request;
    char chunk[kReadChunk];
    for (;;) {
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        request.append(chunk, n);
        if (request.size() < 4) continue;
        if (request.find("\r\n\r\n") != std::string::npos || request.size() > kReadLimit) break;
    }
    std::string answer;
    PageOutcome out = link_page_outcome(request, expected_state, answer);
    stream.expires_after(kReadTimeout);
    co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    co_return out;
}

}  // namespace ovik::account
