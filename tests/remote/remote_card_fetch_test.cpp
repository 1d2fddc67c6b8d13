// The companion-site card fetch: the card path rule, the two download routes in order, and the
// refusals, against a loopback stand-in for the site.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/http_server.hpp"
#include "remote/views/card_fetch.hpp"
#include "remote/phone_rows.hpp"
#include "support/http_loop.hpp"

namespace ovik::test {
namespace {

TEST(RemoteCardPath, OnlyTheNarrowIdForm) {
    // Before the slash stands the word cards or a number of up to 20 digits, after it digits only:
    // the 20-digit row passes and the one with 21 fails.
    for (const char* ok : {"cards/123", "45/678", "12345678901234567890/1"}) EXPECT_TRUE(remote::ovik_card_path_ok(ok)) << ok;
    for (const char* bad : {"cards", "cards/1/2", "/1", "1/", "Cards/1", "cards/1a", "cards/ 1", "123456789012345678901/1", "a/1", ""})
        EXPECT_FALSE(remote::ovik_card_path_ok(bad)) << bad;
}

class RemoteCardFetch : public ::testing::Test {
protected:
    RemoteCardFetch() {
        // "tok" is the cookie value fetch() sends by default, so a plain fetch() comes from a
        // known phone.
        s->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
        site.route("GET", "/api/ovik/v1/image/*", [this](const fakes::ReceivedRequest& req, fakes::HttpReply& r) {
            if (first_ok) r.respond(200, "ovik:" + req.path);
            else r.respond(503);
        });
        // This one also echoes the authorization header, which lets the test see that none was
        // sent.
        site.route("GET", "/api/pngapi/v1/image/*", [this](const fakes::ReceivedRequest& req, fakes::HttpReply& r) {
            if (second_ok) r.respond(200, "png:" + req.path + ":" + req.header("authorization").value_or(""));
            else r.respond(404);
        });
    }
    // An empty cookie still sends the header, as "zc_device=" with no value.
    remote::HttpReply fetch(const std::string& body, const std::string& cookie = "tok") {
        core::HttpRequest r;
        r.method = "POST";
        r.body = body;
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        r.path = "/api/card-fetch";
        return rows.ask(std::move(r));
    }
    static std::string header(const remote::HttpReply& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        // Keeps a missing header apart from one that is present but empty.
        return "<none>";
    }

    HttpLoop loop;
    fakes::HttpServer site;
    std::atomic<bool> first_ok{true}, second_ok{true};
    // Declared after loop and site and before rows, whose initialiser uses all three; members are
    // built in this order and destroyed in reverse.
    std::shared_ptr<remote::RemoteShared> s = std::make_shared<remote::RemoteShared>(remote::RemoteEnv{});
    // Through the phone server's rows, so the refusals come in the order a phone sees them.
    PhoneRows rows{loop.rt, [this] {
                       auto state = std::make_shared<remote::RouterState>();
                       // The rows share s rather than a copy of it, so the phone added in the
                       // constructor's body, after rows is built, is still known to them.
                       state->shared = s;
                       state->http = &loop.http;
                       state->site_api = site.url("/api");
                       return state;
                   }()};
};

TEST_F(RemoteCardFetch, TheFirstRouteThenTheFallback) {
    auto r = fetch(R"({"path":"cards/123","x":1})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "ovik:/api/ovik/v1/image/cards/123");
    EXPECT_EQ(header(r, "x-qel-st-fallback"), "0");
    EXPECT_EQ(header(r, "content-type"), "application/octet-stream");
    EXPECT_EQ(header(r, "cache-control"), "no-store");
    // The first route now answers 503, so the same kind of request has to go on to the second and
    // say so with "1" in the fallback header.
    first_ok = false;
    r = fetch(R"({"path":"45/678"})");
    EXPECT_EQ(r.body, "png:/api/pngapi/v1/image/45/678:");  // no token is sent
    EXPECT_EQ(header(r, "x-qel-st-fallback"), "1");
    second_ok = false;
    r = fetch(R"({"path":"45/678"})");
    EXPECT_EQ(r.status, 502u);
    // With both routes failing, the phone is told the second one's status, 404, and not the 503
    // that came before it.
    EXPECT_EQ(r.body, R"({"error":"HTTP 404"})");
}

TEST_F(RemoteCardFetch, RefusalsInTheirOrder) {
    // The rows show which check comes first. The invalid UTF-8 body gets 400 although its cookie
    // is empty too, so it is judged before the session; a good path without a session gets 401.
    // Only a known phone learns that its JSON or its path is wrong. "<plain>" marks the row whose
    // body is not compared.
    const std::tuple<std::string, std::string, unsigned, std::string> cases[] = {
        {"\xff", "", 400, "<plain>"},
        {R"({"path":"cards/1"})", "", 401, R"({"error":"locked"})"},
        {R"({"path":1})", "tok", 400, R"({"error":"bad request"})"},
        {"not json", "tok", 400, R"({"error":"bad request"})"},
        {R"({"path":"cards/1/../x"})", "tok", 400, R"({"error":"not a card id"})"},
    };
    for (const auto& [body, cookie, status, text] : cases) {
        const auto r = fetch(body, cookie);
        EXPECT_EQ(r.status, status) << body;
        if (text != "<plain>") {
            EXPECT_EQ(r.body, text) << body;
        }
    }
    // All five were turned away before anything was asked of the site.
    EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace ovik::test
