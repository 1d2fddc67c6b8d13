/*
 * Runs a sign-in through the system browser, waiting on two channels at once: a loopback page and,
 * when there is a pending record, the reply slot of HandoffState. ovik_link_via_browser begins the
 * record, hands it to browser_link_run and clears it at the end. browser_link_run starts the
 * page's server, announces the link and polls; a code goes on to exchange_code, while tokens from
 * the page are returned as they came. Failures travel as BrowserLinkFailure values until
 * ovik_link_via_browser throws them as an Error.
 */
#include "account/browser_link.hpp"

#include <iostream>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/account_ctx.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/http_fetch.hpp"
#include "core/json_strict.hpp"
#include "core/percent_encode.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace ovik::account {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kLinkReplyGrace = std::chrono::seconds(4);

std::string strip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// 16 bytes make 24 base64 characters, two of them padding. With those and each + and / left out,
// the state has at most 22 characters, all letters or digits, and its length varies from run to
// run.
std::string fresh_state() {
    std::uint8_t bytes[16];
    core::random_bytes(bytes);
    std::string s = core::base64_encode(bytes), out;
    for (char c : s)
        if (c != '+' && c != '/' && c != '=') out += c;
    return out;
}

// Parameters are taken by value because the coroutine's frame has to own them across the request.
// The order of checks matters: an error reply ends here first, then a foreign state, then an empty
// code, so a request goes out only for a code that belongs to this record.
core::Task<LinkResult> exchange_code(LinkRun run, std::string api_base, Pending record, HandoffReply reply) {
    if (!reply.error.empty()) {
        if (reply.error == "cancelled") co_return BrowserLinkFailure{LinkFailureKind::Cancelled, {}};
        co_return BrowserLinkFailure{LinkFailureKind::Refused, reply.error};
    }
    if (reply.state != record.state) co_return BrowserLinkFailure{LinkFailureKind::StateMismatch, {}};
    if (reply.code.empty()) co_return BrowserLinkFailure{LinkFailureKind::NoToken, {}};
    core::FetchRequest r;
    r.method = "POST";
    r.url = strip_slashes(api_base) + "/auth/desktop-code/exchange";
    r.headers.emplace_back("content-type", "application/json");
    nlohmann::ordered_json body;
    body["code"] = reply.code;
    body["codeVerifier"] = record.verifier;
    r.body = body.dump();
    auto fetch = core::http_fetch(run.http, std::move(r), std::chrono::seconds(25));
    core::FetchOutcome out = co_await std::move(fetch);
    if (!out.answered) co_return BrowserLinkFailure{LinkFailureKind::Failed, out.error_chain};
    const nlohmann::json doc = core::json_read_strict_or_discarded(out.body_error ? std::string() : core::utf8_lossy(out.body));
    // Null stands for a missing key as well as for a document that isn't an object, so the status
    // checks below work whatever came back as the body.
    auto member = [&](const char* key) -> const nlohmann::json* {
        if (!doc.is_object()) return nullptr;
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    // 400 is sorted out before the general range check: it counts as Refused with a fixed text,
    // whatever the body says. Another failing status, say 503, gives the body's message or else
    // "sign-in failed (HTTP 503)".
    if (out.status == 400) co_return BrowserLinkFailure{LinkFailureKind::Refused, "invalid_code"};
    if (out.status < 200 || out.status > 299) {
        const auto* m = member("message");
        co_return BrowserLinkFailure{LinkFailureKind::Failed, m && m->is_string() ? m->get<std::string>()
                                                                                  : "sign-in failed (HTTP " + std::to_string(out.status) + ")"};
    }
    const auto* token = member("token");
    if (!token || !token->is_string() || token->get<std::string>().empty()) co_return BrowserLinkFailure{LinkFailureKind::NoToken, {}};
    const auto* refresh = member("refreshToken");
    co_return LinkTokens{token->get<std::string>(), refresh && refresh->is_string() ? refresh->get<std::string>() : ""};
}

// What the page reports to the waiting flow: the first outcome that ends the wait.
struct PageWait {
    // Guards outcome. pass needs no lock, as it is set before the server gets its callback and
    // isn't changed afterwards.
    std::mutex mu;
    std::optional<PageOutcome> outcome;
    std::weak_ptr<asio::steady_timer> pass;

    void report(PageOutcome o) {
        if (o.keep_waiting) return;
        {
            std::lock_guard lock(mu);
            if (outcome) return;
            outcome = std::move(o);
        }
        // On the timer's executor, where the flow checks for an outcome before each pause.
        if (auto t = pass.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    // Copies and leaves the outcome in place, so report() goes on dropping later ones.
    std::optional<PageOutcome> take() {
        std::lock_guard lock(mu);
        return outcome;
    }
};

// The page's server for as long as the flow waits, and on every way out of it: a reply being
// written gets the page's read time to reach the browser.
struct PageServer {
    explicit PageServer(std::shared_ptr<core::ListenerHandle> h) : handle(std::move(h)) {}
    std::shared_ptr<core::ListenerHandle> handle;
    void stop() const { handle->shutdown(kLinkReplyGrace); }
    ~PageServer() { stop(); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
};

}  // namespace

std::string link_failure_text(const BrowserLinkFailure& f) {
    switch (f.kind) {
        case LinkFailureKind::TimedOut: return "linking timed out \xE2\x80\x94 no response from the browser";
        case LinkFailureKind::StateMismatch: return "link verification failed (state mismatch)";
        case LinkFailureKind::NoToken: return "no token returned";
        case LinkFailureKind::Cancelled: return "linking was cancelled";
        case LinkFailureKind::Refused:
        case LinkFailureKind::Failed: return f.text;
    }
    return f.text;
}

core::Task<LinkResult> browser_link_run(LinkRun run, std::string site_url, std::optional<Pending> record,
                                        std::string api_base) {
    // A cancel requested before this run would otherwise end the loop in its first pass.
    run.handoff.cancel_reset();
    site_url = strip_slashes(std::move(site_url));
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, which is read back for the redirect. Each step
    // runs only if the one before left ec clear, so the first error is the one reported.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return BrowserLinkFailure{LinkFailureKind::Failed, ec.message()};
    const unsigned port = acceptor.local_endpoint().port();

    const std::string state = record ? record->state : fresh_state();
    // The page's first outcome that ends the wait; its report ends the pass's pause at once.
    auto pass = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto wait = std::make_shared<PageWait>();
    wait->pass = pass;
    PageServer server{link_page_serve(run.rt, std::move(acceptor), state, [wait](PageOutcome o) { wait->report(std::move(o)); })};
    const core::CancelOnStop on_stop(run.rt.stop_token(), pass->get_executor(), [pass] { pass->cancel(); });

    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/cb";
    const std::string link = site_url + "/link-desktop?redirect=" + core::url_percent_encode(redirect) + "&state=" + core::url_percent_encode(state);
    try {
        run.shell.emit("ovik-link-url", link);
    } catch (const std::exception&) {
        // The page is gone; the browser still opens the link.
    }
    bool open_browser = true;
    if (record) {
        try {
            run.shell.emit("ovik-handoff-code", ipc::EventPayload{{"codeUrl", handoff_code_url(site_url, *record)}});
        } catch (const std::exception&) {
            // The page is gone.
        }
        // begin() may have kept a record whose code is already in the reply slot. The first pass
        // below takes it, so no browser is needed.
        open_browser = !run.handoff.code_ready(record->state);
    }
    if (open_browser) {
        try {
            run.shell.open_url(link);
        } catch (const std::exception& e) {
            std::cerr << "couldn't open the browser (" << e.what() << ") \xE2\x80\x94 the user can still open the link manually\n";
        }
    }
    const auto deadline = run.handoff.clock->steady() + kLinkWait;

    for (;;) {
        if (record) {
            // The code comes before the page, the cancel flag and the deadline, so one that has
            // arrived wins over a cancel in the same pass. code_take() empties the slot, so a
            // reply is used once.
            if (auto reply = run.handoff.code_take()) {
                server.stop();
                auto ex = exchange_code(run, api_base, *record, *reply);
                co_return co_await std::move(ex);
            }
        }
        if (auto page = wait->take()) {
            if (page->tokens) co_return *page->tokens;
            co_return *page->failure;
        }
        if (run.handoff.cancel_take()) co_return BrowserLinkFailure{LinkFailureKind::Cancelled, {}};
        if (run.handoff.clock->steady() > deadline) co_return BrowserLinkFailure{LinkFailureKind::TimedOut, {}};
        pass->expires_after(kLinkPass);
        boost::system::error_code waited;
        // A cancel from report() or the stop hook completes the wait with an error. redirect_error
        // puts it into waited instead of throwing, and the loop goes on to look at what woke it.
        co_await pass->async_wait(asio::redirect_error(asio::use_awaitable, waited));
        if (run.rt.stopping()) co_return BrowserLinkFailure{LinkFailureKind::Cancelled, {}};
    }
}

core::Task<std::string> ovik_link_via_browser(LinkRun run, std::string site_url, std::string api_base, std::string purpose) {
    Pending record = run.handoff.begin(purpose);
    LinkResult result;
    try {
        auto flow = browser_link_run(run, std::move(site_url), record, std::move(api_base));
        result = co_await std::move(flow);
    } catch (...) {
        run.handoff.pending_clear();
        throw;
    }
    // Cleared before the result is looked at, so a failed flow leaves no record or reply behind
    // either; the catch above does the same for exceptions.
    run.handoff.pending_clear();
    if (auto* f = std::get_if<BrowserLinkFailure>(&result)) throw Error(link_failure_text(*f));
    const auto& t = std::get<LinkTokens>(result);
    nlohmann::ordered_json j;
    j["refresh"] = t.refresh;
    j["token"] = t.token;
    co_return j.dump();
}

}  // namespace ovik::account
