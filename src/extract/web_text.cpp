/*
 * Two coroutines that share no state. The page path checks the status, then the declared length,
 * gathers the bytes under a running cap, and passes them through UTF-8 repair, HTML reduction and
 * the text cap in that order. The search path checks the scheme, hands one blocking request to the
 * runtime and returns a JSON string. Failures on both paths surface as exceptions when the caller
 * awaits the task.
 */
#include "extract/web_text.hpp"

#include <memory>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/url_scheme.hpp"
#include "core/utf8.hpp"
#include "extract/attachment_text.hpp"
#include "extract/html_text.hpp"

namespace ovik::extract {
namespace {

std::string status_phrase(long code) {
    namespace http = boost::beast::http;
    const auto status = http::int_to_status(static_cast<unsigned>(code));
    // The registered phrases only: the library also names a few codes of other servers' own.
    if (status == http::status::unknown || code == 444 || code == 499 || code == 599) return "<unknown status code>";
    return std::string(http::obsolete_reason(status));
}

// The client's message without its chain of causes.
std::string first_line(const std::exception& e) {
    // Cuts at the first colon followed by a space, so "connect failed: timed out" becomes "connect
    // failed"; a message without that separator is kept whole.
    std::string text = e.what();
    if (auto cut = text.find(": "); cut != std::string::npos) text.resize(cut);
    return text;
}

bool blank(std::string_view text) { return core::trim_unicode_space(text).empty(); }

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reader outlive the runtime's tasks
core::Task<std::string> web_fetch_text(core::HttpEngine& http, WebReader& reader, std::string url) {
    auto fetch = reader.guard().fetch(http, reader.budget(), std::move(url), std::nullopt);
    std::unique_ptr<models::GuardedAnswer> answer = co_await std::move(fetch);
    const long status = answer->status();
    if (status < 200 || status > 299) throw Error("the site answered " + std::to_string(status) + " " + status_phrase(status));
    // Refuses early when a length is declared; a missing or understated length is still caught by
    // the running count in the loop below. Exactly 16 MiB passes both tests.
    if (const auto length = answer->content_length(); length && *length > kPageMaxBytes)
        throw Error("that page is too large to attach");
    std::string body, piece;
    while (true) {
        const auto step = co_await answer->next_piece(piece);
        if (step == models::GuardedAnswer::Read::End) break;
        if (step == models::GuardedAnswer::Read::Failed) throw Error("couldn't read the page: " + answer->failure_text());
        body += piece;
        if (body.size() > kPageMaxBytes) throw Error("that page is too large to attach");
    }
    // UTF-8 repair waits for the whole body because a multi-byte character can be split between
    // two pieces. The cap comes after the reduction, so it applies to readable text and not to
    // markup.
    std::string text = cap_attachment_text(html_to_text(core::utf8_lossy(body)));
    if (blank(text)) throw Error("no readable text found on that page");
    co_return text;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<std::string> web_search_http(core::HttpEngine& http, std::string method, std::string url,
                                        std::map<std::string, std::string> headers, std::optional<std::string> body) {
    const auto scheme = core::url_scheme(url);
    if (!scheme) throw Error("that doesn't look like a valid URL");
    if (*scheme != "http" && *scheme != "https") throw Error("only http(s) addresses can be searched");
    // The lambda refers to this coroutine's parameters, which stay alive in its frame while it is
    // suspended at the co_await below. The task must therefore be awaited before this function
    // ends.
    auto request_task = http.runtime().run_blocking([&]() -> std::string {
        core::HttpClient client = core::build_http_client(http, 20);
        core::ClientRequest request;
        std::string lower = method;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // "post" in any ASCII case gives POST; every other method, an empty one included, gives
        // GET.
        request.method = lower == "post" ? "POST" : "GET";
        request.url = url;
        for (const auto& h : headers) request.headers.emplace_back(h.first, h.second);
        request.body = body;
        std::string received;
        bool too_large = false, any = false;
        core::HttpResponse response;
        try {
            response = client.send(request, [&](std::string_view chunk) {
                // Tells the two failures apart later: once a chunk has arrived the service was
                // reached, so an exception is reported as a read error.
                any = true;
                received.append(chunk);
                if (received.size() > kSearchMaxBytes) {
                    too_large = true;
                    return false;
                }
                return true;
            });
        } catch (const std::exception& e) {
            if (too_large) throw Error("the search answer was too large");
            if (any) throw Error("couldn't read the search answer: " + first_line(e));
            throw Error("couldn't reach the search service: " + first_line(e));
        }
        // Tested here as well as in the handler, so the size error is reported whether the client
        // throws or returns after the callback stops it.
        if (too_large) throw Error("the search answer was too large");
        nlohmann::ordered_json answer;
        // dump() throws on invalid UTF-8 by default, so the bytes are repaired first. Any status
        // is passed on, a 404 included.
        answer["body"] = core::utf8_lossy(received);
        answer["status"] = response.status;
        return answer.dump();
    });
    co_return co_await std::move(request_task);
}

}  // namespace ovik::extract
