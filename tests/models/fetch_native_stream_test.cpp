// provider_fetch_native end to end: provider settings in a real vault database, the reply of
// a loopback OpenAI-compatible fake relayed over a recording channel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/error.hpp"
#include "fakes/openai_server.hpp"
#include "models/fetch_support.hpp"
#include "models/native_fetch.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using namespace std::chrono_literals;
using test::Json;

// State shared by the stream tests. gtest builds a fresh fixture per test, so routes, stored
// settings and recorded requests do not carry over. Members are destroyed in reverse order, which
// keeps the loop alive until the registry, server, store and page are gone.
class NativeFetch : public ::testing::Test {
protected:
    test::HttpLoop loop;
    NativeFetchRegistry registry;
    fakes::OpenAiServer server;
    test::VaultDb store;
    // Messages pile up on one page, so a test that runs a second request and reads its head swaps
    // in a new channel first; run() uses whichever is current.
    std::shared_ptr<test::RecordingChannel> page = test::recording_channel();

    // Admits the fake's base URL as a provider; without this entry a request to it is refused with
    // kNotAProvider before anything is sent.
    void SetUp() override { store.set("providers", test::one_provider(server.base_url())); }

    static NativeFetchReq chat_req(const std::string& url, std::string key = "sk-test") {
        NativeFetchReq r;
        r.url = url;
        r.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
        r.body = R"({"model":"fake-model","stream":true})";
        return r;
    }

    // The command as the page calls it: "" when it resolved, else its failure text.
    std::string run(NativeFetchReq req, const std::string& id = "req-1") {
        // An empty result means that the command itself resolved. A stream that broke also gives
        // "", so tests must look at the page's messages to tell success from failure.
        try {
            loop.run(provider_fetch_native(loop.rt, loop.http, registry, store.vault, store.db, id, std::move(req),
                                           page->channel(page)));
            return "";
        } catch (const Error& e) {
            return e.what();
        }
    }

    // Returns the first message whatever its kind. If the request failed before a reply came, that
    // is the "error" message, and a status comparison on it fails rather than passing by accident.
    Json head() const {
        const auto m = page->messages();
        return m.empty() ? Json() : m.front();
    }
};

TEST_F(NativeFetch, RelaysAStreamedCompletionInOrder) {
    server.set_plan({.events = 6, .pacing = 2ms});
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), "");

    const auto kinds = page->kinds();
    // The smallest full relay is head, one data, end. The number of data messages is left open
    // because events need not map one to one onto chunks; the joined body is compared instead.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "head");
    EXPECT_EQ(kinds.back(), "end");
    // Skips the first and last entries: with 5 kinds it checks indexes 1 to 3.
    for (std::size_t i = 1; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "data") << i;
    EXPECT_EQ(head()["status"], 200);
    EXPECT_EQ(head()["headers"]["content-type"], "text/event-stream");
    EXPECT_EQ(page->body(), fakes::OpenAiServer::stream_body(6));
    // The id is released by the time the command returns, so the page can use it again.
    EXPECT_FALSE(registry.contains("req-1"));

    // The page's headers and body went out as given, with nothing added but the user agent.
    const auto got = server.requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(got.body, R"({"model":"fake-model","stream":true})");
    // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise, also when
    // the header is absent and value_or supplies "".
    EXPECT_EQ(got.header("User-Agent").value_or("").rfind("qel-vode/", 0), 0u);
    // chat_req sets no Accept, so this value is supplied on the sending side.
    EXPECT_EQ(got.header("Accept"), "*/*");
    EXPECT_FALSE(got.header("Expect"));
}

TEST_F(NativeFetch, RefusalsOfTheProviderArriveAsOrdinaryReplies) {
    // A wrong key is the provider's decision, so the 401 travels as head, data and end, and the
    // command still resolves.
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions", "wrong")), "");
    EXPECT_EQ(page->kinds().front(), "head");
    EXPECT_EQ(page->kinds().back(), "end");
    EXPECT_EQ(head()["status"], 401);
    EXPECT_NE(page->body().find("invalid_api_key"), std::string::npos);

    server.set_rate_limited(true);
    // With the old page, head() would still return the 401 of the first run.
    page = test::recording_channel();
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), "");
    EXPECT_EQ(head()["status"], 429);
    EXPECT_EQ(head()["headers"]["retry-after"], "1");
}

TEST_F(NativeFetch, MethodsAndBodies) {
    // base_url() already ends in /v1, so base + "/empty" reaches this route.
    server.http().route("*", "/v1/empty", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(204); });
    server.http().route("*", "/v1/echo", [](const fakes::ReceivedRequest& q, fakes::HttpReply& r) { r.respond(200, q.body); });
    const std::string base = server.base_url();

    EXPECT_EQ(run({.url = base + "/empty", .method = "DELETE"}), "");
    // A 204 has no body, hence no data message between head and end.
    EXPECT_EQ(page->kinds(), (std::vector<std::string>{"head", "end"}));
    EXPECT_EQ(head()["status"], 204);

    // Columns are the method asked for, the method the server must see and the body it must
    // receive. Lower case is raised, and a method that is not a valid token falls back to POST.
    const struct {
        const char* method;
        const char* sent;
        const char* body;
    } cases[] = {{"get", "GET", ""}, {"HEAD", "HEAD", ""}, {"put", "PUT", "hello"}, {"NOT VALID", "POST", "hello"}};
    for (const auto& c : cases) {
        page = test::recording_channel();
        // body_b64 wins over body; GET and HEAD carry neither.
        EXPECT_EQ(run({.url = base + "/echo", .method = c.method, .body = "ignored", .body_b64 = "aGVsbG8="}), "");
        const auto got = server.requests().back();
        EXPECT_EQ(got.method, c.sent);
        EXPECT_EQ(got.body, c.body) << c.method;
        // The request named no Content-Type, and none may be made up for it, even when a body is
        // sent.
        EXPECT_FALSE(got.header("Content-Type")) << c.method;
        EXPECT_EQ(page->kinds().back(), "end");
        // The echo route returns what it received, but a HEAD reply carries no body. Wrapping the
        // literal in std::string compares text; two char pointers would compare addresses.
        EXPECT_EQ(page->body(), c.sent == std::string("HEAD") ? "" : c.body);
    }
}

TEST_F(NativeFetch, HeadKeepsLastValuesOfPlainHeadersUnderLowerCaseNames) {
    server.http().route("GET", "/v1/raw", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // The literal is split after \x01 because a hex escape takes in all hex digits that
        // follow, and "b" is one. The header names X-Dup and X-DUP differ only in case, so they
        // fold into one key and the later value wins.
        r.raw("HTTP/1.1 200 OK\r\nX-Dup: one\r\nX-DUP: two\r\nX-Bin: caf\xc3\xa9\r\nX-Ctl: a\x01" "b\r\n"
              "X-Tab: a\tb\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    EXPECT_EQ(run({.url = server.base_url() + "/raw", .method = "GET"}), "");
    const Json h = head()["headers"];
    EXPECT_EQ(h["x-dup"], "two");
    // A tab counts as plain text, while a non-ASCII byte or another control character drops the
    // whole header, as the next two checks show.
    EXPECT_EQ(h["x-tab"], "a\tb");
    EXPECT_FALSE(h.contains("x-bin"));
    EXPECT_FALSE(h.contains("x-ctl"));
    EXPECT_FALSE(h.contains("X-Dup"));
    EXPECT_EQ(page->body(), "ok");
}

TEST_F(NativeFetch, FailuresAfterTheStartAreStreamMessages) {
    // A body cut off midway: the data so far, then one error.
    server.set_plan({.events = 5, .pacing = 1ms, .reset_after = 2});
    // The status had already been relayed when the connection broke, so the failure is a message
    // on the page and the command resolves.
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), "");
    auto kinds = page->kinds();
    EXPECT_EQ(kinds.front(), "head");
    EXPECT_EQ(kinds.back(), "error");
    EXPECT_EQ(page->messages().back()["message"], "error decoding response body");
    // Both events sent before the cut must have reached the page; an error does not discard data
    // already received.
    EXPECT_EQ(page->body(), fakes::OpenAiServer::event_text(0) + fakes::OpenAiServer::event_text(1));

    // No server at all: one error and nothing else.
    fakes::HttpServer gone;
    const std::string url = gone.base_url() + "/v1/models";
    gone.stop();
    // The dead address must be an admitted provider, or the run would stop at kNotAProvider and
    // never try to connect.
    store.set("image_providers", test::one_provider(gone.base_url() + "/v1"));
    page = test::recording_channel();
    EXPECT_EQ(run({.url = url, .method = "GET"}), "");
    // An error is final: no head comes before it here and no end follows it.
    ASSERT_EQ(page->messages().size(), 1u);
    EXPECT_EQ(page->messages()[0], (Json{{"t", "error"}, {"message", "error sending request for url (" + url + ")"}}));

    // A header the HTTP layer refuses fails the sending, not the command.
    page = test::recording_channel();
    auto req = chat_req(server.base_url() + "/models");
    // The line break would start a second header on the wire. The request is refused while it is
    // being built, so the server's count stays the same.
    req.headers["X-Bad"] = "a\r\nInjected: yes";
    const auto before = server.requests().size();
    EXPECT_EQ(run(req), "");
    EXPECT_EQ(page->messages(), (std::vector<Json>{{{"t", "error"}, {"message", "builder error"}}}));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(NativeFetch, RefusesWhatNoStoreAdmitsAndSendsNothing) {
    fakes::OpenAiServer stranger;
    // The second case has the right host and port but a path outside the provider's base URL, so
    // matching the origin alone is not enough to be admitted.
    const struct {
        std::string url;
        std::string failure;
    } cases[] = {
        {stranger.base_url() + "/chat/completions", std::string(kNotAProvider)},
        {server.origin() + "/admin", std::string(kNotAProvider)},
        {"file:///etc/passwd", std::string(kNotAProvider)},
        {"not a url", std::string(kNotAProvider)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(chat_req(c.url)), c.failure) << c.url;
    // The four runs share this page, so one check covers them all.
    EXPECT_TRUE(page->messages().empty());
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_FALSE(registry.contains("req-1"));

    // A store that does not parse admits nothing, and the next store is still tried.
    store.set("providers", "{not json");
    // This store names its address sttBaseUrl, and a base ending in /audio admits the longer path
    // /audio/transcriptions.
    store.set("voice_providers", Json{{"providers", Json::array({Json{{"sttBaseUrl", stranger.base_url() + "/audio"}}})}}.dump());
    EXPECT_EQ(run(chat_req(stranger.base_url() + "/audio/transcriptions")), "");
    EXPECT_EQ(page->kinds().front(), "head");
    // The same URL was admitted by SetUp's entry, which the broken value has replaced.
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), std::string(kNotAProvider));
}

TEST_F(NativeFetch, FailsBeforeStreamingWithTheStepsOwnText) {
    auto req = chat_req(server.base_url() + "/chat/completions");
    req.body_b64 = "not base64!";
    // Symbol 32 is the space: "not" fills offsets 0 to 2, so decoding stops at offset 3 and does
    // not get as far as the "!".
    EXPECT_EQ(run(req), "Invalid symbol 32, offset 3.");

    store.vault.take_and_wipe();
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), "vault is locked");

    // The vault is still locked here, yet the expected text is about the database, so the database
    // check comes first.
    db::Db closed;
    try {
        loop.run(provider_fetch_native(loop.rt, loop.http, registry, store.vault, closed, "req-2",
                                       chat_req(server.base_url()), page->channel(page)));
        // Without this, a call that threw nothing would pass the test unnoticed.
        ADD_FAILURE() << "a closed database was read";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "db not initialized");
    }
    // Covers all three failures above: each ended before a message, a request or a lasting
    // registry entry.
    EXPECT_TRUE(page->messages().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(registry.contains("req-1"));
    EXPECT_FALSE(registry.contains("req-2"));
}

TEST_F(NativeFetch, FollowsSameOriginRedirectsOnlyAndAtMostNine) {
    fakes::OpenAiServer other;
    server.redirect("/v1/old", 307, "/v1/chat/completions");
    server.redirect("/v1/see-other", 303, "models");
    server.redirect("/v1/away", 302, other.base_url() + "/chat/completions");
    // Builds the chain r0 to r1 and so on up to r9 to r10, ten redirects in all. Nothing serves
    // r10, because it must not be requested.
    for (int i = 0; i < 10; ++i) server.redirect("/v1/r" + std::to_string(i), 302, "/v1/r" + std::to_string(i + 1));

    // 307 keeps the method, body and key.
    server.set_plan({.events = 2});
    EXPECT_EQ(run(chat_req(server.base_url() + "/old")), "");
    EXPECT_EQ(head()["status"], 200);
    EXPECT_EQ(page->body(), fakes::OpenAiServer::stream_body(2));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, "/v1/chat/completions");
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].body, got[0].body);
    EXPECT_EQ(got[1].header("Authorization"), "Bearer sk-test");

    // 303 goes on as a GET without the body (a relative target resolves against the URL).
    page = test::recording_channel();
    EXPECT_EQ(run(chat_req(server.base_url() + "/see-other")), "");
    EXPECT_EQ(head()["status"], 200);
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().path, "/v1/models");
    EXPECT_EQ(server.requests().back().body, "");

    // Another origin: the redirect itself is the reply, and the key never leaves.
    page = test::recording_channel();
    EXPECT_EQ(run(chat_req(server.base_url() + "/away")), "");
    EXPECT_EQ(head()["status"], 302);
    // The Location value is passed on as the server sent it, leaving the page to decide what to
    // do.
    EXPECT_EQ(head()["headers"]["location"], other.base_url() + "/chat/completions");
    EXPECT_EQ(page->body(), "moved");
    EXPECT_TRUE(other.requests().empty());

    // Nine redirects are followed; the tenth is handed back.
    page = test::recording_channel();
    // The server has already recorded the earlier runs, so this one is counted as a difference.
    const auto before = server.requests().size();
    EXPECT_EQ(run({.url = server.base_url() + "/r0", .method = "GET"}), "");
    EXPECT_EQ(head()["status"], 302);
    EXPECT_EQ(head()["headers"]["location"], "/v1/r10");
    got = server.requests();
    // The first request for r0 plus nine followed redirects, r1 to r9, makes ten.
    ASSERT_EQ(got.size() - before, 10u);
    EXPECT_EQ(got.back().path, "/v1/r9");
}

TEST(NativeFetchCredentials, StayWithTheirHostAndPort) {
    const HeaderPairs given{{"Authorization", "Bearer k"}, {"x-api-key", "k"}, {"Cookie", "a=b"},
                            {"Proxy-Authorization", "p"}, {"Content-Type", "application/json"}};
    // Port 80 is the default for http, so naming it changes nothing and all 5 headers stay. A move
    // to https means port 443, and another host is also a new destination: Authorization, Cookie
    // and Proxy-Authorization go, leaving 2.
    const struct {
        const char* from;
        const char* to;
        std::size_t kept;
    } cases[] = {
        {"http://h.test/a", "http://h.test/b", 5},
        {"http://h.test/a", "http://h.test:80/b", 5},
        {"http://h.test/a", "https://h.test/b", 2},  // the TLS upgrade changes the port
        {"http://h.test/a", "http://other.test/b", 2},
    };
    for (const auto& c : cases) {
        // The function edits the list in place, so each case starts from a copy.
        HeaderPairs h = given;
        drop_credentials_across(*parse_url(c.from), *parse_url(c.to), h);
        EXPECT_EQ(h.size(), c.kept) << c.to;
        if (c.kept == 2) {
            EXPECT_EQ(h, (HeaderPairs{{"x-api-key", "k"}, {"Content-Type", "application/json"}}));
        }
    }
}

TEST_F(NativeFetch, AbortStopsTheStreamAtOnce) {
    server.set_plan({.events = 5, .hold_after = 1});
    // run() blocks until the request ends, so it needs its own thread; launch::async rules out
    // deferred execution, which would not start before get().
    auto done = std::async(std::launch::async, [&] { return run(chat_req(server.base_url() + "/chat/completions"), "abort-me"); });
    // Two messages, the head and the one event sent before the hold, prove that the stream is live
    // when the abort comes.
    ASSERT_TRUE(page->wait_until([](const auto& m) { return m.size() >= 2; }));
    EXPECT_TRUE(registry.contains("abort-me"));

    provider_fetch_native_abort(registry, "abort-me");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the request did not end on abort";
    EXPECT_EQ(done.get(), "");
    EXPECT_FALSE(registry.contains("abort-me"));

    // Nothing follows the abort, and the connection is gone for the server too.
    server.release();
    // Empty if the stream has not ended within the wait. A count below 5 shows that the server met
    // a closed connection before finishing its plan.
    const auto sent = server.wait_stream_end(5s);
    ASSERT_TRUE(sent);
    EXPECT_LT(*sent, 5);
    // An aborted stream gets neither "end" nor "error".
    EXPECT_EQ(page->kinds(), (std::vector<std::string>{"head", "data"}));
}

TEST_F(NativeFetch, APageThatStopsListeningEndsTheRequest) {
    server.set_plan({.events = 200, .pacing = 1ms});
    page->refuse_from(2);  // the head and one chunk arrive, then the page is gone
    EXPECT_EQ(run(chat_req(server.base_url() + "/chat/completions")), "");
    EXPECT_EQ(page->kinds(), (std::vector<std::string>{"head", "data"}));
    // One refusal is enough: no further chunk, end or error is tried on a page that is gone.
    EXPECT_EQ(page->refused(), 1);
    const auto sent = server.wait_stream_end(5s);
    ASSERT_TRUE(sent);
    EXPECT_LT(*sent, 200);
}

TEST_F(NativeFetch, AnAbortBeforeStreamingLetsNothingThrough) {
    auto signal = std::make_shared<AbortSignal>();
    // Fires before the stream starts and calls native_fetch_stream directly, past the registry and
    // the provider check. The URL points to a running server, so a request that slipped out would
    // be recorded.
    signal->fire();
    const auto request = build_provider_request(server.base_url() + "/models", "GET", {}, "", false);
    loop.run(native_fetch_stream(loop.http, request, page->channel(page), signal));
    EXPECT_TRUE(page->messages().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST(NativeFetchRegistryRules, RemovalIsByIdAndEndsTheRequest) {
    NativeFetchRegistry registry;
    // add() hands back the signal through which the registry can later end that request.
    auto first = registry.add("a");
    auto other = registry.add("b");
    // A second registration under one id ends the first.
    auto second = registry.add("a");
    EXPECT_TRUE(first->fired());
    EXPECT_FALSE(second->fired());
    // An id that is not registered changes nothing.
    registry.remove("zzz");
    EXPECT_FALSE(second->fired());
    EXPECT_FALSE(other->fired());
    // Removal fires the signal as well as forgetting the id, so dropping an entry cannot leave its
    // request running.
    registry.remove("a");
    EXPECT_TRUE(second->fired());
    EXPECT_FALSE(registry.contains("a"));
    EXPECT_TRUE(registry.contains("b"));

    // The command form on the application's table.
    provider_fetch_native_abort(registry, "never-registered");

    // Closing the program ends every request still running.
    registry.clear();
    EXPECT_TRUE(other->fired());
    EXPECT_FALSE(registry.contains("b"));
}

}  // namespace
}  // namespace ovik::models
