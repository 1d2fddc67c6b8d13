/*
 * Turns the browser's redirect at the end of account linking into an outcome, a short reply and a
 * report to the waiting flow. link_page_serve puts the expected state and the report callback into
 * one read-only object that the handler shares with its coroutines. Reading the query and building
 * the reply depend on their arguments alone, so both can be called without a server.
 */
#include "account/link_page.hpp"

#include "account/site_route.hpp"
#include "core/http_serve.hpp"
#include "core/utf8.hpp"

namespace ovik::account {
namespace {

constexpr std::size_t kHeadLimit = 16384;
constexpr auto kReadTimeout = std::chrono::seconds(4);

// Ends inside the body tag, so the page strings below begin with the closing '>'. It has to stay
// above them: they are built from it at start-up, and strings in one source file are initialised
// from top to bottom.
const std::string kPageHead =
    "<!doctype html><meta charset=utf-8><body style=\""
    "font-family:system-ui;background:#111;color:#eee;text-align:center;padding-top:15vh\"";

struct PageRun {
    std::string state;
    std::function<void(PageOutcome)> report;
};

// One request answered; the outcome goes to the flow before the reply is written.
core::Task<core::HttpReply> page_answer(std::shared_ptr<const PageRun> run, core::HttpRequest req) {
    PageOutcome outcome = link_page_outcome(req.query, run->state);
    // The reply is built first because reporting moves the outcome away.
    core::HttpReply reply = link_page_reply(outcome);
    run->report(std::move(outcome));
    co_return reply;
}

}  // namespace

const std::string kLinkSuccessPage =
    kPageHead + "><h2>Qel Vevu linked \xE2\x9C\x93</h2><p>You can close this tab and return to the app.</p></body>";
const std::string kLinkFailurePage =
    kPageHead + "><h2>Linking didn't complete</h2><p>You can close this tab and try again from the app.</p></body>";

PageOutcome link_page_outcome(std::string_view query, std::string_view expected_state) {
    const std::string text = core::utf8_lossy(query);
    std::string_view q = text;
    std::string token, state, error, refresh;
    // Pieces without '=' and unknown keys are skipped, and a repeated key keeps its last value:
    // "token=a&x&token=b" gives the token b.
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
    // A refresh value alone does not count, so such a query still leaves the flow waiting.
    if (token.empty() && state.empty() && error.empty()) {
        out.keep_waiting = true;
        return out;
    }
    // The order decides which failure is told: error is read before state, so "error=denied"
    // without a state gives Refused with the text "denied", not StateMismatch.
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

core::HttpReply link_page_reply(const PageOutcome& outcome) {
    core::HttpReply r;
    r.close = true;
    if (outcome.keep_waiting) {
        // A 204 has no body, and HTTP forbids a Content-Length on it.
        r.status = 204;
        r.no_length = true;
        return r;
    }
    // The success page only for the tokens: an error, another state or no token fails.
    const std::string& page = outcome.tokens ? kLinkSuccessPage : kLinkFailurePage;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(page.size())}};
    r.body = page;
    return r;
}

std::shared_ptr<core::ListenerHandle> link_page_serve(core::Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                                      std::string expected_state, std::function<void(PageOutcome)> report) {
    core::HttpServeOptions o;
    o.listener.name = "browser link";
    o.limits.head = kHeadLimit;
    o.request_timeout = kReadTimeout;
    core::HttpRoute page;
    page.path = "";  // with an empty method: every request the engine reads
    page.match = core::PathMatch::Prefix;
    auto run = std::make_shared<const PageRun>(PageRun{std::move(expected_state), std::move(report)});
    // The coroutine gets its own shared_ptr copy, so a request in progress keeps the run alive
    // even after the handler is gone.
    page.handler = [run](core::HttpRequest req) { return page_answer(run, std::move(req)); };
    std::vector<core::HttpRoute> routes;
    routes.push_back(std::move(page));
    return core::serve_http(rt, std::move(acceptor), nullptr, std::move(o), std::move(routes));
}

}  // namespace ovik::account
