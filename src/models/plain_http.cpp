/*
 * Runs a JSON POST and a GET on the caller's engine and gives the result back as one string.
 * POSTs, and GETs allowed to reach private addresses, go through send_following, which opens one
 * exchange per hop and returns the last one with its head read and its body still to be read.
 * Other GETs go to the guard instead. Failures reach the caller as exceptions.
 */
#include "models/plain_http.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <span>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "models/capped_body.hpp"
#include "models/url_parts.hpp"

namespace ovik::models {
namespace {

using Step = core::HttpExchange::Step;
constexpr int kMaxPlainRedirects = 10;
constexpr std::size_t kStatusTextChars = 400;

std::chrono::milliseconds seconds_ms(std::uint64_t secs) {
    // A zero limit cannot let the request take any time; curl reads 0 as none.
    if (secs == 0) return std::chrono::milliseconds(1);
    // Capping before the multiplication keeps it from overflowing: the largest accepted value is
    // 9223372036854775 seconds, and anything above counts as that.
    const auto max = static_cast<std::uint64_t>(LLONG_MAX / 1000);
    return std::chrono::milliseconds(static_cast<long long>(std::min(secs, max) * 1000));
}

// The explicit length 3 keeps the NUL byte in the set; without it the string would end after the
// line feed. A CR or LF in a value would start another header line.
bool header_value_ok(const std::string& v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string send_failure(const std::string& url) { return "error sending request for url (" + url + ")"; }

struct Request {
    std::string method;
    std::string url;
    std::optional<std::string> body;
    core::HttpHeaders headers;
    std::optional<std::string> bearer;
    std::chrono::milliseconds limit;
};

// One request with redirects followed as a browser would (at most ten; 301, 302 and 303 turn a
// POST into a GET without body); the bearer goes only to the first URL's origin.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::unique_ptr<core::HttpExchange>> send_following(core::HttpEngine& engine, Request r,
                                                               bool full_chain_text) {
    // The clock starts once, before the first hop, so the limit covers the whole chain and not
    // each request.
    const auto start = std::chrono::steady_clock::now();
    const auto first = parse_url(r.url);
    // A URL that does not parse is still sent as given, but without the bearer, and a redirect
    // from it is not followed.
    std::optional<UrlParts> current = first;
    std::string url = first ? first->url : r.url;
    for (int hop = 0;; ++hop) {
        core::HttpSpec spec;
        spec.method = r.method;
        spec.url = url;
        spec.headers = r.headers;
        // Copied, not moved, because a 307 or 308 sends the same body again on the next hop.
        spec.body = r.body;
        spec.user_agent = "qel-vode/" + core::app_version();
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // With a limit of 30000 ms and 12000 spent, this hop gets 18000. The floor of 1 keeps a
        // used-up limit from becoming 0, which curl reads as no limit.
        spec.total_timeout = std::max(std::chrono::milliseconds(1), r.limit - spent);
        // Each hop is compared with the first URL, not with the one before it; a redirect from
        // https to http on the same host also loses the bearer.
        if (r.bearer && !r.bearer->empty() && first && current && same_origin(*current, *first)) {
            if (!header_value_ok(*r.bearer)) throw Error(send_failure(url) + ": invalid HTTP header");
            // Added to this hop's spec and not to r.headers, so the next hop does not inherit it.
            spec.headers.emplace_back("Authorization", "Bearer " + *r.bearer);
        }
        auto x = std::make_unique<core::HttpExchange>(engine, std::move(spec));
        if (co_await x->head() != Step::Ready) {
            const auto causes = x->failure_causes();
            throw Error(full_chain_text ? error_chain_text(send_failure(url), causes) : send_failure(url));
        }
        const long s = x->status();
        const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        const auto location = x->header("location");
        // Without a location header a redirect status is an ordinary answer, and the caller gets
        // it with its 3xx status.
        if (!redirect || !location || !current) co_return x;
        auto next = resolve_url(*current, *location);
        if (!next || !next->is_http()) co_return x;
        // Hop 0 is the original request, so hops 1 to 10 are the redirects followed; an eleventh
        // redirect fails here.
        if (hop == kMaxPlainRedirects) throw Error(send_failure(url) + ": too many redirects");
        if (s == 301 || s == 302 || s == 303) {
            if (r.method == "POST" || s == 303) {
                r.method = "GET";
                r.body.reset();
                std::erase_if(r.headers, [](const auto& h) { return core::ascii_lower(h.first) == "content-type"; });
            }
        }
        current = std::move(next);
        url = current->url;
    }
}

}  // namespace

bool plain_url_ok(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::uint64_t get_timeout_secs(std::optional<std::uint64_t> timeout_secs) {
    return std::clamp<std::uint64_t>(timeout_secs.value_or(30), 1, 120);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::string> http_post_json(core::HttpEngine& engine, std::string url, std::string body,
                                       std::optional<std::uint64_t> timeout_secs) {
    if (!plain_url_ok(url)) throw Error("Only http(s) URLs are supported.");
    // 600 seconds when absent. get_timeout_secs is not used here, so a longer time is kept, and 0
    // ends up as 1 ms.
    Request r{"POST", url, std::move(body), {{"Content-Type", "application/json"}}, std::nullopt,
              seconds_ms(timeout_secs.value_or(600))};
    auto send = send_following(engine, std::move(r), false);
    auto x = co_await std::move(send);
    std::string text, piece;
    // The body is read before the status is checked, since a failing status puts its beginning
    // into the error text.
    for (;;) {
        const Step s = co_await x->next_piece(piece);
        if (s == Step::End) break;
        if (s != Step::Piece) throw Error("error decoding response body");
        text += piece;
    }
    text = core::utf8_lossy(text);
    if (x->status() < 200 || x->status() > 299)
        throw Error("HTTP " + std::to_string(x->status()) + " \u2014 " +
                    std::string(core::utf8_prefix(text, kStatusTextChars)));
    co_return text;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::string> http_get_bytes(core::HttpEngine& engine, std::string url, std::optional<std::string> bearer,
                                       std::optional<std::uint64_t> timeout_secs, std::optional<bool> allow_private,
                                       PublicFetchGuard guard) {
    const auto limit = seconds_ms(get_timeout_secs(timeout_secs));
    if (!plain_url_ok(url)) throw Error("Only http(s) URLs are supported.");
    std::string body;
    if (allow_private.value_or(false)) {
        Request r{"GET", url, std::nullopt, {}, std::move(bearer), limit};
        auto send = send_following(engine, std::move(r), true);
        auto x = co_await std::move(send);
        auto read = read_body_capped(*x, [](const core::HttpExchange&) { return std::string("error decoding response body"); });
        body = co_await std::move(read);
    } else {
        std::unique_ptr<GuardedAnswer> answer;
        try {
            auto fetch = guard.fetch(engine, limit, url, std::move(bearer));
            answer = co_await std::move(fetch);
        } catch (const PrivateAddressRefused&) {
            throw Error("That address points into your own network, so Qel Vevu won't fetch it.");
        }
        auto read = read_body_capped(*answer, [](const GuardedAnswer& a) { return a.failure_text(); });
        body = co_await std::move(read);
    }
    co_return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace ovik::models
