// The page's plain HTTP commands: the URL rule, time limits, status texts, the 40 MiB cap
// (declared and not), the bearer and the guard's refusal.
#include <gtest/gtest.h>

#include "core/error.hpp"

#include "core/base64.hpp"
#include "fakes/http_server.hpp"
#include "models/capped_body.hpp"
#include "models/plain_http.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using test::error_of;

// Runs http_post_json and http_get_bytes against fake servers on this machine and compares the
// answer or the error text. Fetched bytes come back as base64, which decoded() undoes, giving a
// marker text when the input is not valid. Fetches meant to reach a fake server pass true as their
// last argument, because the guard otherwise refuses loopback addresses; the guard's own tests
// leave it empty or false and check that no request arrived. Posts take no such argument and reach
// the fake servers directly.
std::string decoded(const std::string& b64) {
    const auto bytes = core::base64_decode(b64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

TEST(PlainHttp, OnlyLowerCaseHttpSchemesAndTheTimeClamps) {
    for (const char* url : {"HTTPS://example.com/", "Http://example.com/", "ftp://example.com/", "example.com"})
        EXPECT_FALSE(plain_url_ok(url)) << url;
    EXPECT_TRUE(plain_url_ok("http://x/") && plain_url_ok("https://x/"));
    test::HttpLoop loop;
    // The commands have to apply the rule themselves: upper-case HTTPS is refused for a post, and
    // ftp for a fetch even with private addresses allowed.
    EXPECT_EQ(error_of([&] { loop.run(http_post_json(loop.http, "HTTPS://x/", "{}", std::nullopt)); }),
              "Only http(s) URLs are supported.");
    EXPECT_EQ(error_of([&] { loop.run(http_get_bytes(loop.http, "ftp://x/", {}, {}, true)); }),
              "Only http(s) URLs are supported.");
    // No limit gives 30 seconds; a given one is held between 1 and 120, so 0 becomes 1 and 500
    // becomes 120.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> clamps = {
        {std::nullopt, 30}, {0, 1}, {1, 1}, {120, 120}, {500, 120}};
    for (const auto& [given, used] : clamps) EXPECT_EQ(get_timeout_secs(given), used);
}

TEST(PlainHttp, PostJsonAnswersTheBodyOrTheStatusWithFourHundredCharacters) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    s.route("POST", "/ok", [](const fakes::ReceivedRequest& req, fakes::HttpReply& r) {
        r.respond(200, "got " + req.body + " as " + req.header("content-type").value_or("?"));
    });
    // 500 with a page of two-byte characters: 400 characters are 800 bytes.
    const std::string page = [] {
        std::string p;
        // 450 characters are 50 more than the message keeps. A cut at 400 bytes would leave only
        // 200 of them, so the test tells characters from bytes.
        for (int i = 0; i < 450; ++i) p += "\xC3\xA9";
        return p;
    }();
    s.route("POST", "/fail", [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(500, page); });
    s.route("POST", "/moved", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // A 307 keeps the method and the body, so the post must arrive at /ok with its JSON
        // intact.
        r.respond(307, "", {{"Location", "/ok"}});
    });
    EXPECT_EQ(loop.run(http_post_json(loop.http, s.url("/ok"), R"({"a":1})", std::nullopt)),
              R"(got {"a":1} as application/json)");
    EXPECT_EQ(loop.run(http_post_json(loop.http, s.url("/moved"), R"({"b":2})", 5)), R"(got {"b":2} as application/json)");
    std::string expected = "HTTP 500 \u2014 ";
    for (int i = 0; i < 400; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(error_of([&] { loop.run(http_post_json(loop.http, s.url("/fail"), "{}", std::nullopt)); }), expected);
    const std::string closed = "http://127.0.0.1:1/x";
    EXPECT_EQ(error_of([&] { loop.run(http_post_json(loop.http, closed, "{}", 5)); }),
              "error sending request for url (" + closed + ")");
}

TEST(PlainHttp, GetBytesCapsTheBodyDeclaredOrNot) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    auto body_route = [&](const std::string& path, std::size_t size, bool declared) {
        s.route("GET", path, [size, declared](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            // Only the declared form announces the size before the body; the other leaves the
            // client to count what arrives.
            if (declared) r.start(200, {}, size);
            else r.start(200);
            const std::string mib(1024 * 1024, 'b');
            for (std::size_t sent = 0; sent < size;) {
                // The last piece is whatever remains: one byte over the 40 MiB cap is sent as 40
                // full pieces and a piece of 1 byte.
                const std::size_t n = std::min(mib.size(), size - sent);
                // A client that gives up at the cap may close the connection, so a failed write
                // ends the handler.
                if (!r.write(std::string_view(mib).substr(0, n))) return;
                sent += n;
            }
        });
    };
    body_route("/exact", kFetchBodyCap, false);
    body_route("/over", kFetchBodyCap + 1, false);
    body_route("/over-declared", kFetchBodyCap + 1, true);
    s.route("GET", "/missing", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(404, "no"); });
    auto get = [&](const std::string& path) { return loop.run(http_get_bytes(loop.http, s.url(path), {}, 30, true)); };
    // Exactly the cap is still accepted, and it is measured on the raw bytes, not on the base64
    // text, which is a third longer.
    EXPECT_EQ(decoded(get("/exact")).size(), kFetchBodyCap);
    const std::string too_large = "Response too large (over 40 MB).";
    EXPECT_EQ(error_of([&] { get("/over"); }), too_large);
    EXPECT_EQ(error_of([&] { get("/over-declared"); }), too_large);
    EXPECT_EQ(error_of([&] { get("/missing"); }), "HTTP 404");
}

TEST(PlainHttp, TheBearerGoesToTheFirstOriginOnly) {
    test::HttpLoop loop;
    // Both servers run on the same host, so only their ports make them different origins.
    fakes::HttpServer a, b;
    b.route("GET", "/img", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "B"); });
    a.route("GET", "/img", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "A"); });
    a.route("GET", "/away", [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.respond(302, "", {{"Location", b.url("/img")}});
    });
    EXPECT_EQ(decoded(loop.run(http_get_bytes(loop.http, a.url("/img"), std::string("tok"), {}, true))), "A");
    EXPECT_EQ(a.requests().back().header("authorization"), "Bearer tok");
    // The redirect is followed and b answers, but the token given for a must not travel with it.
    EXPECT_EQ(decoded(loop.run(http_get_bytes(loop.http, a.url("/away"), std::string("tok"), {}, true))), "B");
    EXPECT_EQ(b.requests().back().header("authorization"), std::nullopt);
    EXPECT_EQ(decoded(loop.run(http_get_bytes(loop.http, a.url("/img"), std::string(""), {}, true))), "A");
    EXPECT_EQ(a.requests().back().header("authorization"), std::nullopt);  // an empty token sends nothing
}

TEST(PlainHttp, TheGuardRefusesThisMachineUnlessPrivateIsAllowed) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    s.route("GET", "/x", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "x"); });
    // An absent setting must refuse just as an explicit false does.
    for (const std::optional<bool> allow : {std::optional<bool>{}, std::optional<bool>{false}})
        EXPECT_EQ(error_of([&] { loop.run(http_get_bytes(loop.http, s.url("/x"), {}, {}, allow)); }),
                  "That address points into your own network, so Qel Vevu won't fetch it.");
    EXPECT_EQ(s.requests().size(), 0u);
    EXPECT_EQ(decoded(loop.run(http_get_bytes(loop.http, s.url("/x"), {}, {}, true))), "x");
}

// Made the way the command table makes it: a call that returns the task, which runs later.
[[gnu::noinline]] core::Task<std::string> fetch_task(core::HttpEngine& http, std::string url) {
    // The last argument is left empty so that the default guard is used. The task is returned
    // before it runs, so anything it still referred to in this call's frame would be gone by then.
    return http_get_bytes(http, std::move(url), {}, {}, std::nullopt);
}

// Overwrites the stack where the returning call's temporaries were.
[[gnu::noinline]] void scribble_stack() {
    // Volatile keeps the compiler from dropping writes that nothing reads.
    volatile unsigned char junk[8192];
    for (auto& b : junk) b = 0xa5;
}

// The default guard must still be there when the task runs, for an address and for a name
// that is looked up.
TEST(PlainHttp, TheDefaultGuardLivesAsLongAsTheTask) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    s.route("GET", "/x", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "x"); });
    const std::string port = std::to_string(s.port());
    for (const std::string& url : {"http://127.0.0.1:" + port + "/x", "http://localhost:" + port + "/x"}) {
        auto task = fetch_task(loop.http, url);
        // Has to come between making the task and running it. Otherwise old stack contents could
        // still look like a valid guard, and the test would pass by luck.
        scribble_stack();
        EXPECT_EQ(error_of([&] { loop.run(std::move(task)); }),
                  "That address points into your own network, so Qel Vevu won't fetch it.")
            << url;
    }
    EXPECT_EQ(s.requests().size(), 0u);
}

}  // namespace
}  // namespace ovik::models
