// The REST client against the loopback fake: answers, the rate-limit waits (measured), the
// failure sentences, no redirect followed, and the two-part body with its types.
#include <gtest/gtest.h>

#include <chrono>

#include "discord/rest_client.hpp"
#include "fakes/discord_rest.hpp"
#include "support/http_loop.hpp"

using namespace ovik;
using namespace ovik::discord;
using fakes::RestAnswer;
using nlohmann::json;

namespace {

// GoogleTest builds a new fixture for each test, so routes and recorded requests start empty every
// time. Members are destroyed in reverse order: the fake goes before the loop.
struct RestFixture : ::testing::Test {
    test::HttpLoop loop;
    fakes::DiscordRest rest;

    RestTarget target() { return RestTarget{loop.http, rest.base(), "DiscordBot (https://example.test, 1.0)"}; }

    // The result and the seconds it took.
    std::pair<DiscordRestResult, double> call(const std::string& method, const std::string& path,
                                              std::optional<json> body = std::nullopt,
                                              std::optional<PostAttachment> attachment = std::nullopt) {
        // The steady clock cannot jump when the system time is set, so the seconds are true
        // elapsed time. They include the round trips to the fake, which is why callers leave wide
        // upper bounds.
        const auto start = std::chrono::steady_clock::now();
        auto r = loop.run(discord_rest_send(target(), method, path, std::string("bot-token"), std::move(body),
                                            std::move(attachment)));
        return {r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
};

}  // namespace

TEST_F(RestFixture, AnswersAndHeaders) {
    rest.route("POST", "/channels/1/typing", {RestAnswer::empty(204)});
    rest.route("GET", "/users/@me", {RestAnswer::json({{"id", "900"}})});
    auto [typing, t1] = call("POST", "/channels/1/typing");
    EXPECT_TRUE(typing.ok());
    // A 204 carries no body, so success has to show in the status and a null reply together; a
    // null reply alone is no sign of failure.
    EXPECT_TRUE(typing.reply.is_null());
    EXPECT_EQ(typing.status, 204);
    auto [me, t2] = call("GET", "/users/@me");
    EXPECT_EQ(me.reply, json({{"id", "900"}}));
    const auto sent = rest.requests_to("/users/@me").at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bot bot-token");
    EXPECT_EQ(sent.header("User-Agent"), "DiscordBot (https://example.test, 1.0)");
}

TEST_F(RestFixture, RateLimitWaits) {
    // The row {0.2, 0.2, answer} takes three requests with two waits, so at least 0.4 seconds. A
    // lone 0.2 is served again each time, and the client gives up after the third request. A wait
    // of 45 is not sat out: one request, and the caller gets the 45 back. A wait of 0 still pauses
    // 0.05 seconds, and a 429 whose body is not JSON waits 1 second.
    struct Case {
        std::vector<RestAnswer> answers;
        RestKind kind;
        std::size_t requests;
        double min_secs, max_secs, retry_after;
    } cases[] = {
        {{RestAnswer::rate_limited(0.2), RestAnswer::rate_limited(0.2), RestAnswer::json({{"id", "m"}})}, RestKind::Ok, 3, 0.4, 5, 0},
        {{RestAnswer::rate_limited(0.2)}, RestKind::RateLimited, 3, 0.4, 5, 0.2},
        {{RestAnswer::rate_limited(45)}, RestKind::RateLimited, 1, 0, 5, 45},
        {{RestAnswer::rate_limited(0), RestAnswer::empty()}, RestKind::Ok, 2, 0.05, 5, 0},
        {{RestAnswer::text(429, "slow down"), RestAnswer::empty()}, RestKind::Ok, 2, 1.0, 5, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        // Each row gets its own path, so its route and its request count are not mixed with those
        // of the rows before.
        const std::string path = "/channels/" + std::to_string(++n) + "/messages";
        rest.route("POST", path, c.answers);
        auto [r, secs] = call("POST", path, json{{"content", "x"}});
        SCOPED_TRACE(path);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(rest.requests_to(path).size(), c.requests);
        EXPECT_GE(secs, c.min_secs);
        EXPECT_LT(secs, c.max_secs);
        // The waiting time is compared only for calls that end rate limited; the zeros in the Ok
        // rows are fillers.
        if (c.kind == RestKind::RateLimited) {
            EXPECT_EQ(r.message, "Discord is rate limiting the bot. Try again in a moment.");
            EXPECT_EQ(r.retry_after, c.retry_after);
            EXPECT_EQ(r.status, 429);
        }
    }
}

TEST_F(RestFixture, FailuresAreSentences) {
    rest.route("GET", "/guilds/1", {RestAnswer::json({{"message", "Missing Access"}}, 401)});
    rest.route("GET", "/guilds/2", {RestAnswer::text(502, "<html>bad gateway</html>")});
    // The redirect leads to the 401 route, which the test itself asks once. Following it would
    // show up as a second request there and as the token sentence instead of the 302 one.
    rest.redirect("GET", "/guilds/3", rest.server().url("/api/v10/guilds/1"));
    EXPECT_EQ(call("GET", "/guilds/1").first.message,
              "Discord did not accept the bot token. Copy it again from the developer portal.");
    EXPECT_EQ(call("GET", "/guilds/2").first.message, "Discord answered with an error (502).");
    const auto moved = call("GET", "/guilds/3").first;
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.message, "Discord answered with an error (302).");
    EXPECT_TRUE(rest.requests_to("/guilds/1").size() == 1);  // the redirect was not followed

    // Nothing is expected to listen on port 1, so the connection fails before any HTTP answer
    // exists. That is why the status is 0 and not an HTTP code.
    RestTarget nowhere{loop.http, "http://127.0.0.1:1/api/v10", "ua"};
    const auto r = loop.run(discord_rest_call(nowhere, "GET", "/users/@me", std::string("t")));
    EXPECT_EQ(r.kind, RestKind::Failed);
    EXPECT_EQ(r.message, "Could not reach Discord.");
    EXPECT_EQ(r.status, 0);
}

TEST_F(RestFixture, BodiesJsonOrTwoParts) {
    rest.route("POST", "/channels/7/messages", {RestAnswer::json({{"id", "m1"}})});
    call("POST", "/channels/7/messages", json{{"content", "hi"}});
    // The explicit length 4 keeps the zero byte. Without it the string would end after two bytes,
    // and the test would no longer show that binary data passes unchanged.
    call("POST", "/channels/7/messages", json{{"content", "pic"}}, PostAttachment{"cat.jpg", std::string("\xff\xd8\x00\x01", 4)});
    const auto sent = rest.requests_to("/channels/7/messages");
    // ASSERT rather than EXPECT, since the lines below index into the list and must not run when
    // it is shorter.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, R"({"content":"hi"})");
    const auto parts = fakes::multipart_parts(sent[1]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "payload_json");
    EXPECT_EQ(parts[0].data, R"({"content":"pic"})");
    EXPECT_EQ(parts[1].name, "files[0]");
    EXPECT_EQ(parts[1].filename, "cat.jpg");
    EXPECT_EQ(parts[1].type, "image/jpeg");
    EXPECT_EQ(parts[1].data, std::string("\xff\xd8\x00\x01", 4));
}
