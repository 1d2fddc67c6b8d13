// The browser hand-off: its pending record and file, deep links and pasted codes, the loopback
// page, and the flows on real loopback listeners with the fake browser and companion site.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "account/account_bench.hpp"
#include "account/browser_link.hpp"
#include "account/handoff.hpp"
#include "account/link_page.hpp"
#include "account/qel_restore.hpp"
#include "account/site_route.hpp"
#include "core/percent_encode.hpp"
#include "fakes/browser.hpp"
#include "fakes/companion_site.hpp"
#include "support/raw_exchange.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace ovik::account;
using test::failure;

namespace {

using test::FlowBench;

// The loopback page on a port of its own; each exchange's raw answer and what it reported.
struct PageBench {
    // The page runs on this runtime, and its callback writes to the members below, so they have to
    // outlive the runtime's work.
    core::Runtime rt;
    // Guards the reported outcomes: the callback adds to them from the runtime while the test
    // reads them on its own thread.
    std::mutex mu;
    std::vector<PageOutcome> reported;
    std::uint16_t port = 0;
    std::shared_ptr<core::ListenerHandle> server;

    explicit PageBench(std::string state) {
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The number must
        // be read before the acceptor is moved into the server on the lines below.
        boost::asio::ip::tcp::acceptor acceptor(rt.io_executor(), {boost::asio::ip::address_v4::loopback(), 0});
        port = acceptor.local_endpoint().port();
        server = link_page_serve(rt, std::move(acceptor), std::move(state), [this](PageOutcome o) {
            std::lock_guard lock(mu);
            reported.push_back(std::move(o));
        });
    }
    // The shutdown runs before the members are destroyed. Without it, a late callback could lock a
    // mutex or fill a vector that no longer exists.
    ~PageBench() { rt.shutdown(); }
    // The raw answer; `out` gets what the request reported (nothing or one outcome).
    std::string answer(const std::string& request, std::vector<PageOutcome>& out) {
        const std::string got = test::raw_exchange(port, request, false, std::chrono::milliseconds(1000));
        std::lock_guard lock(mu);
        // The swap empties the list, so an outcome is credited to one request only. The lock is
        // taken after the exchange, because the callback needs it while the request is being
        // served.
        out = std::exchange(reported, {});
        return got;
    }
};

}  // namespace

// Follows one record through its life: made, reused, written to a private file, read back after a
// restart, replaced, and dropped at expiry. A clock moved by hand replaces real waiting.
TEST(Handoff, PendingRecordIsReusedKeptInAPrivateFileAndExpires) {
    test::TempFolder home;
    test::ManualClock clock(std::chrono::system_clock::now());
    // The "data" folder doesn't exist yet, so begin() has to create it; its rights are checked
    // below along with those of the file.
    HandoffState h(std::filesystem::path(home.path()) / "data");
    h.clock = &clock;
    // Purposes are compared exactly, capitals included: "Link" is unknown while "link" is
    // accepted.
    EXPECT_EQ(failure([&] { h.begin("Link"); }), "unknown hand-off purpose Link");
    const Pending first = h.begin("link");
    EXPECT_EQ(first.state.size(), 22u);
    // PKCE asks for a verifier of at least 43 characters, so a shorter one would break the code
    // exchange.
    EXPECT_EQ(first.verifier.size(), 43u);
    EXPECT_EQ(h.begin("link"), first);  // same purpose within 600 s: reused
    struct stat st {};
    ASSERT_EQ(::stat(h.file_path()->c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits. The file
    // contains the verifier, so no other account may read it, and the folder is closed in the same
    // way.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(h.file_path()->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(*h.file_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pending_write(first));

    // After a restart the file is the record; a paste waits until it has been loaded.
    HandoffState after(std::filesystem::path(home.path()) / "data");
    after.clock = &clock;
    // The new object hasn't looked at the file yet, so it knows of no sign-in. The query on the
    // next line loads the record, and from then on the same paste is accepted.
    EXPECT_EQ(failure([&] { after.paste("zc1.abc"); }), "No sign-in is waiting for a code.");
    EXPECT_EQ(after.pending_query(), (nlohmann::ordered_json{{"purpose", "link"}, {"hasCode", false}}));
    after.paste("  zc1.abc \n");
    EXPECT_EQ(after.pending_query()["hasCode"], true);
    // The blanks and the line break around the pasted text are gone.
    EXPECT_EQ(after.code_take()->code, "zc1.abc");

    // Another purpose makes a new record; a reply with an error for the kept one does too.
    EXPECT_NE(after.begin("restore").state, first.state);
    // This second call returns the record made on the line above, so the error reply carries the
    // state that is really pending.
    const Pending kept = after.begin("restore");
    ASSERT_TRUE(after.code_from_url("qelchat://ovik-link?error=denied&state=" + kept.state));
    EXPECT_NE(after.begin("restore").state, kept.state);
    // The error reply went away with its record; otherwise it would be taken as the answer to the
    // new hand-off.
    EXPECT_FALSE(after.code_take());

    // Valid one second before expiry; gone, file and all, at it.
    const Pending last = after.begin("reset");
    // Moves the clock to exactly one second before expiry: with 600 s left it advances by 599. The
    // single second added after the first check reaches the limit, which already counts as
    // expired.
    clock.advance(std::chrono::seconds(last.expires_at - core::unix_secs(clock.now()) - 1));
    EXPECT_TRUE(after.pending_load());
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(after.pending_load());
    EXPECT_FALSE(std::filesystem::exists(*after.file_path()));

    // A damaged file counts as none.
    std::ofstream(*after.file_path()) << R"({"state":"a","state":"b","verifier":"v","purpose":"link","expires_at":99999999999})";
    // The expiry in this file lies far in the future, so it isn't the time that rules the record
    // out but the key "state", which occurs twice.
    HandoffState damaged(std::filesystem::path(home.path()) / "data");
    EXPECT_FALSE(damaged.pending_load());
}

TEST(Handoff, DeepLinksAndPastedCodes) {
    // Without a folder the record lives in memory only, which is enough for testing links and
    // codes.
    HandoffState h(std::nullopt);
    const Pending p = h.begin("link");
    // A link and the reply it must leave. Scheme and host ignore case and the path doesn't matter.
    // The last of two equal parameters wins, so "+s+" loses to "last". The code is trimmed after
    // decoding, but the error keeps its blanks. A bare hand-off link is still consumed, with an
    // empty reply.
    struct Case {
        std::string url;
        bool consumed;
        std::string code, state, error;
    } cases[] = {
        {"qelchat://ovik-link?code=%20zc1.x%20&state=" + p.state, true, "zc1.x", p.state, ""},
        {"QELCHAT://OVIK-LINK/any/path?code=c&state=+s+&state=last", true, "c", "last", ""},
        {"qelchat://ovik-link?error=%20cancelled%20&code", true, "", "", " cancelled "},
        {"qelchat://ovik-link", true, "", "", ""},
        {"qelchat://card?id=1", false, "", "", ""},
        {"https://ovik-link/?code=1", false, "", "", ""},
        {"not a url", false, "", "", ""},
    };
    for (const auto& c : cases) {
        // False tells the caller that the link isn't a hand-off and may belong to something else,
        // such as the card link in the table. Such rows leave no reply to check.
        EXPECT_EQ(h.code_from_url(c.url), c.consumed) << c.url;
        if (!c.consumed) continue;
        auto reply = h.code_take();
        ASSERT_TRUE(reply) << c.url;
        EXPECT_EQ(reply->code, c.code) << c.url;
        EXPECT_EQ(reply->state, c.state) << c.url;
        EXPECT_EQ(reply->error, c.error) << c.url;
    }
    // A code needs the prefix and something after it once the blanks are removed, so "zc1." alone
    // fails just like "abc".
    for (const char* bad : {"zc1.", "  zc1.  ", "abc", ""}) EXPECT_EQ(failure([&] { h.paste(bad); }), "That isn't a sign-in code.") << bad;
    // A cancelled reply for the pending record clears it.
    h.code_from_url("qelchat://ovik-link?error=cancelled&state=" + p.state);
    // With nothing pending the query gives JSON null and not an object with empty fields, so a
    // caller has to test for null first.
    EXPECT_TRUE(h.pending_query().is_null());
    EXPECT_FALSE(h.pending_load());
    // The slashes at the end of the site address are dropped. The challenge is cut out of the tag
    // text: skip the 10 characters of "challenge=", then take 43, the length of a SHA-256 value in
    // base64 without padding.
    EXPECT_EQ(handoff_code_url("https://site.test//", p),
              "https://site.test/link-desktop?mode=code&state=" + p.state + "&code_challenge=" +
                  sha256_b64_tag(p).substr(sha256_b64_tag(p).find("challenge=") + 10, 43) + "&code_challenge_method=S256");
}

TEST(LinkPage, AnswersAndOutcomes) {
    // The expected heads below spell out 220 and 229 as Content-Length, so a change to either page
    // must change those numbers too.
    EXPECT_EQ(kLinkSuccessPage.size(), 220u);
    EXPECT_EQ(kLinkFailurePage.size(), 229u);
    const std::string ok_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 220\r\nConnection: close\r\n\r\n";
    const std::string fail_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 229\r\nConnection: close\r\n\r\n";
    const std::string no_content = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    // A raw request, the exact bytes of the answer and the outcome reported. A request with no
    // state, token or error gets 204 and the wait goes on. Otherwise the flow ends: an error beats
    // a token, and a missing state counts as a wrong one. Method and path don't matter, but
    // parameter names are case-sensitive.
    struct Case {
        std::string request;
        std::string answer;  // empty: the connection closes unanswered and nothing is reported
        bool keep;
        std::optional<LinkFailureKind> kind;
        // The decoded token on success or the site's own text on a refusal, otherwise empty.
        // "t%2B1+2" becomes "t+1 2", while broken escapes such as "%zz%4" stay as they are.
        std::string carried;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", no_content, true, std::nullopt, ""},
        {"GET /cb?refresh=r HTTP/1.1\r\n\r\n", no_content, true, std::nullopt, ""},
        // No request at all: the engine waits its 4 s for one, then closes without an answer.
        {"", "", true, std::nullopt, ""},
        {"GET /cb?state=S&token=t%2B1+2&refresh=r HTTP/1.1\r\n\r\n", ok_head + kLinkSuccessPage, false, std::nullopt, "t+1 2"},
        {"POST /other?state=S&token=t HTTP/1.0\r\n\r\n", ok_head + kLinkSuccessPage, false, std::nullopt, "t"},
        {"GET /cb?state=S&token=t&error=cancelled HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::Cancelled, ""},
        {"GET /cb?state=S&error=access+denied HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::Refused, "access denied"},
        {"GET /cb?state=X&token=t HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::StateMismatch, ""},
        {"GET /cb?token=t HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::StateMismatch, ""},
        {"GET /cb?state=S HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::NoToken, ""},
        {"GET /cb?Token=t&STATE=S HTTP/1.1\r\n\r\n", no_content, true, std::nullopt, ""},
        {"GET /cb?state=S&error=%zz%4 HTTP/1.1\r\n\r\n", fail_head + kLinkFailurePage, false, LinkFailureKind::Refused, "%zz%4"},
        // A tab after the method is no request line HTTP allows: the engine closes unanswered.
        {"GET\t /cb?state=S&error=%zz%4 HTTP/1.1\r\n\r\n", "", true, std::nullopt, ""},
        // A head past 16 KiB is refused by the engine's head limit: closed unanswered.
        {"GET /cb?state=S&token=t HTTP/1.1\r\n" + std::string(20000, 'x'), "", true, std::nullopt, ""},
    };
    // One page serves the whole table, so each row also shows that the listener still answers
    // after the requests before it, including those that ended in failure or closed unanswered.
    PageBench page("S");
    for (const auto& c : cases) {
        std::vector<PageOutcome> reported;
        // The message shows just the first 60 characters, since one request carries a head of more
        // than 20,000.
        EXPECT_EQ(page.answer(c.request, reported), c.answer) << c.request.substr(0, 60);
        if (c.answer.empty()) {
            EXPECT_TRUE(reported.empty()) << c.request.substr(0, 60);
            continue;
        }
        // Exactly one outcome for an answered request, the 204 ones included; those say "keep
        // waiting". The check must stop the test, because front() on an empty list is undefined.
        ASSERT_EQ(reported.size(), 1u) << c.request.substr(0, 60);
        const PageOutcome* out = &reported.front();
        EXPECT_EQ(out->keep_waiting, c.keep) << c.request.substr(0, 60);
        if (c.kind) {
            ASSERT_TRUE(out->failure) << c.request.substr(0, 60);
            EXPECT_EQ(out->failure->kind, *c.kind) << c.request.substr(0, 60);
            EXPECT_EQ(out->failure->text, c.carried);
        } else if (!c.keep) {
            // Reached only when the row expects neither a failure nor more waiting, which means
            // the tokens must be there.
            ASSERT_TRUE(out->tokens);
            EXPECT_EQ(out->tokens->token, c.carried);
        }
    }
}

// The route check works on method and path together: lorebooks may be read but not posted to, and
// under /users only the search is open. A prefix must end at a slash, so "/cardsx/" fails. Two
// dots are refused even in the query, while the single dot in "a.b" is fine.
TEST(SiteRoute, RouteCheckPathCheckAndPercentEncoding) {
    struct Case {
        std::string method, path;
        bool ok;
    } cases[] = {
        {"POST", "/cards/abc", true},         {"POST", "/lorebooks/1", false},     {"GET", "/lorebooks/1", true},
        {"get", "/extras/x", false},          {"GET", "/users/search?q=a", true},  {"GET", "/users/5", false},
        {"GET", "/users/search?q=a..b", false}, {"POST", "/qel-browse/ads/1/view", true}, {"POST", "/extras/1", false},
        {"PATCH", "/cards/1", true},          {"GET", "/cards/../admin", false},   {"GET", "/cards/%2E%2E/x", false},
        {"GET", "/cards/a\\b", false},        {"GET", "/cards/a.b", true},         {"GET", "/card", false},
        {"GET", "/cardsx/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ovik_site_route_check(c.method, c.path), c.ok) << c.method << " " << c.path;
    // The colon and the slashes must be encoded too, because this address travels as the value of
    // the redirect parameter inside another URL.
    EXPECT_EQ(core::url_percent_encode("http://127.0.0.1:5000/cb"), "http%3A%2F%2F127.0.0.1%3A5000%2Fcb");
    EXPECT_EQ(core::url_percent_encode("a b~"), "a%20b~");
    EXPECT_EQ(core::url_percent_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(core::url_percent_encode("A-z_0.9~"), "A-z_0.9~");
}

TEST(BrowserFlow, RedirectWithTokensAfterAFaviconRequest) {
    FlowBench f;
    // The icon request comes first, so the flow has to answer it and go on listening; ending at
    // the first request would lose the tokens.
    f.browser.set_visit({.token = "tok", .refresh = "ref", .favicon_first = true});
    EXPECT_EQ(f.link("link"), R"({"refresh":"ref","token":"tok"})");
    const std::string url = f.link_url();
    // The port changes with each run, so the address is checked in two pieces, the part before the
    // port here and the part after it on the next line.
    EXPECT_TRUE(url.starts_with(f.site.server().base_url() + "/link-desktop?redirect=http%3A%2F%2F127.0.0.1%3A")) << url;
    EXPECT_NE(url.find("%2Fcb&state="), std::string::npos);
    // The link for the pasted code is announced even when the redirect succeeds: both ways are
    // offered from the start, and the first answer wins.
    EXPECT_EQ(f.shell.count("ovik-handoff-code"), 1);
    EXPECT_EQ(f.shell.opened(), std::vector<std::string>{url});
    f.browser.wait();  // the visit reads the success page after the flow has its tokens
    auto answers = f.browser.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 204 No Content"));
    EXPECT_TRUE(answers[1].ends_with(kLinkSuccessPage));
    EXPECT_FALSE(std::filesystem::exists(f.file()));  // the pending hand-off is gone after the run
}

// How each failed redirect reads to the user. The word "cancelled" gets a sentence of its own,
// while another error text from the site is passed on unchanged.
TEST(BrowserFlow, FailuresOfTheRedirect) {
    struct Case {
        fakes::BrowserVisit visit;
        std::string text;
    } cases[] = {
        {{.wrong_state = true}, "link verification failed (state mismatch)"},
        {{.error = "cancelled"}, "linking was cancelled"},
        {{.error = "denied by user"}, "denied by user"},
        {{.token = ""}, "no token returned"},
    };
    for (const auto& c : cases) {
        // A new bench for each row, so no pending record or earlier visit can affect the next one.
        FlowBench f;
        f.browser.set_visit(c.visit);
        EXPECT_EQ(failure([&] { f.link("link"); }), c.text);
    }
    FlowBench f;
    EXPECT_EQ(failure([&] { f.link("other"); }), "unknown hand-off purpose other");
    // An unknown purpose has to fail before the user is shown a link.
    EXPECT_EQ(f.shell.count("ovik-link-url"), 0);
}

TEST(BrowserFlow, PastedCodeIsExchangedUnderPkceAndCancelEndsAPass) {
    FlowBench f;
    // The browser never answers, so only a pasted code or a cancel can end these flows.
    f.browser.set_visit({.send_nothing = true});
    auto t = ovik_link_via_browser(f.run(), f.site.server().base_url(), f.site.api_base() + "/", "link");
    // The wait blocks until the flow ends, so it runs on a second thread while this one plays the
    // user who pastes the code.
    auto running = std::async(std::launch::async, [&] { return f.wait(std::move(t)); });
    while (f.shell.count("ovik-handoff-code") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string code_url;
    for (const auto& [name, payload] : f.shell.events())
        if (name == "ovik-handoff-code") code_url = payload["codeUrl"];
    // The fake site ties the new code to the challenge from the shown link. The exchange can
    // succeed only if the flow sends the verifier that belongs to that challenge.
    f.handoff.paste(f.site.mint_code(fakes::FakeBrowser::query_value(code_url, "code_challenge")));
    EXPECT_EQ(running.get(), R"({"refresh":"site-refresh","token":"site-access"})");

    // A code the site refuses; then a cancel while waiting.
    auto t2 = ovik_link_via_browser(f.run(), f.site.server().base_url(), f.site.api_base(), "link");
    auto second = std::async(std::launch::async, [&] { return failure([&] { f.wait(std::move(t2)); }); });
    while (!f.handoff.pending_load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This has the form of a code and gets past paste(), but the site never issued it; the refusal
    // comes from the exchange, and its text is passed on.
    f.handoff.paste("zc1.not-minted");
    EXPECT_EQ(second.get(), "invalid_code");

    // The body is HTML and holds no error text to pass on, so the message falls back to the
    // status.
    f.site.script("POST", "/auth/desktop-code/exchange", 502, "<html>bad gateway</html>");
    auto t3 = ovik_link_via_browser(f.run(), f.site.server().base_url(), f.site.api_base(), "link");
    auto third = std::async(std::launch::async, [&] { return failure([&] { f.wait(std::move(t3)); }); });
    while (!f.handoff.pending_load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.handoff.paste("zc1.any");
    EXPECT_EQ(third.get(), "sign-in failed (HTTP 502)");

    f.handoff.cancel();  // before a flow starts: no effect on it
    auto t4 = ovik_link_via_browser(f.run(), f.site.server().base_url(), f.site.api_base(), "link");
    // Started after a cancel that came too early. If that cancel were still remembered, this flow
    // would end at once with the cancel text.
    auto fourth = std::async(std::launch::async, [&] { return failure([&] { f.wait(std::move(t4)); }); });
    // The flow shows its link only after it has dropped any earlier cancel: from then on it waits.
    while (f.shell.count("ovik-link-url") < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A pause long enough for a wrongly kept cancel to take effect. The zero-length wait that
    // follows only asks whether the flow is still running, and a timeout means that it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    f.handoff.cancel();
    EXPECT_EQ(fourth.get(), "linking was cancelled");
}

TEST(BrowserFlow, ACodeDeliveredBeforeTheRunAfterARestartOpensNoBrowser) {
    FlowBench f;
    // Makes the record and writes its file, as a run before the restart would have done. The code
    // below is minted for this record's challenge, so it can be exchanged only with the stored
    // verifier.
    const Pending p = f.handoff.begin("link");
    const std::string challenge = sha256_b64_tag(p).substr(sha256_b64_tag(p).find("challenge=") + 10, 43);
    // The application restarts: a new state reads the record from the file; the deep link
    // arrives at start, before the page runs the link again.
    HandoffState restarted(f.file().parent_path());
    // The restarted state must share the bench's clock, or the age of the stored record would be
    // judged by another time.
    restarted.clock = &f.clock;
    // The link is accepted although this object never called begin(): the state in the link
    // matches the record in the file.
    ASSERT_TRUE(restarted.code_from_url("qelchat://ovik-link?code=" + f.site.mint_code(challenge) + "&state=" + p.state));
    EXPECT_EQ(restarted.pending_query()["hasCode"], true);
    // The run is built by hand so that it uses the restarted state and not the bench's own
    // hand-off.
    auto t = ovik_link_via_browser(LinkRun{f.rt, f.http, f.shell, restarted}, f.site.server().base_url(), f.site.api_base(), "link");
    EXPECT_EQ(f.wait(std::move(t)), R"({"refresh":"site-refresh","token":"site-access"})");
    // The code was already there, so the flow goes straight to the exchange and never sends the
    // user to the browser again.
    EXPECT_TRUE(f.shell.opened().empty());
}

TEST(BrowserFlow, NoAnswerTimesOutAndTheLoopbackPageAnswersCurl) {
    FlowBench f;
    f.shell.opener = nullptr;  // no opener: the flow goes on, the user opens the link by hand
    auto t = ovik_link_via_browser(f.run(), f.site.server().base_url(), f.site.api_base(), "link");
    auto running = std::async(std::launch::async, [&] { return failure([&] { f.wait(std::move(t)); }); });
    while (f.link_url().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The redirect ends in "/cb"; cutting those 3 characters leaves the address of the listener,
    // to which the icon's path is added.
    const std::string redirect = fakes::FakeBrowser::query_value(f.link_url(), "redirect");
    // A real outside client: the site icon gets 204, then the clock passes the deadline.
    const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' '" + redirect.substr(0, redirect.size() - 3) + "/favicon.ico'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
    ::pclose(p);
    // The icon request must not end the flow: it is still waiting when the clock moves, and so it
    // ends with the timeout text.
    EXPECT_STREQ(buf, "204");
    // The flow reads its time from this clock, so the deadline passes at once and the test doesn't
    // wait for minutes.
    f.clock.advance(std::chrono::seconds(301));
    EXPECT_EQ(running.get(), "linking timed out \xE2\x80\x94 no response from the browser");

    // The success page, byte for byte, as curl receives it.
    FlowBench g;
    g.shell.opener = nullptr;
    auto t2 = ovik_link_via_browser(g.run(), g.site.server().base_url(), g.site.api_base(), "link");
    auto second = std::async(std::launch::async, [&] { return g.wait(std::move(t2)); });
    while (g.link_url().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string state = fakes::FakeBrowser::query_value(g.link_url(), "state");
    // The state has to be the one from this flow's link, or the page would report a mismatch. No
    // refresh token is added, which is why the result at the end has it as an empty string.
    const std::string to = fakes::FakeBrowser::query_value(g.link_url(), "redirect") + "?state=" + state + "&token=abc";
    // The single quotes keep the shell from treating the "&" in the address as its own operator.
    FILE* q = ::popen(("curl -s '" + to + "'").c_str(), "r");
    std::string page;
    for (int ch; (ch = std::fgetc(q)) != EOF;) page += static_cast<char>(ch);
    ::pclose(q);
    EXPECT_EQ(page, kLinkSuccessPage);
    EXPECT_EQ(second.get(), R"({"refresh":"","token":"abc"})");
}
