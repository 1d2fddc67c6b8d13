// The broker's memory with a clock moved by hand: the bucket, the streaks and the log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/net_state.hpp"
#include "support/manual_clock.hpp"

using namespace ovik;
using namespace ovik::extensions;
using namespace std::chrono_literals;

// Time is passed in as an argument, so hours of refill can be tested without waiting.
TEST(NetState, BucketGivesFiveThenOneEveryFourSeconds) {
    NetTables t;
    const SteadyTime start{};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(net_rate_take(t, "a", start)) << i;
    EXPECT_FALSE(net_rate_take(t, "a", start));
    EXPECT_TRUE(net_rate_take(t, "b", start)) << "buckets are per extension";
    // At 3.9 s the next token is not yet whole. This refused try must not reset the progress, or
    // the one at 4.0 s would fail too.
    EXPECT_FALSE(net_rate_take(t, "a", start + 3900ms));
    EXPECT_TRUE(net_rate_take(t, "a", start + 4000ms));
    EXPECT_FALSE(net_rate_take(t, "a", start + 4000ms));
    // Refill stops at five.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(net_rate_take(t, "a", start + 1h)) << i;
    // An hour would earn 900 tokens at one per four seconds, but only the five that the bucket
    // holds can be taken.
    EXPECT_FALSE(net_rate_take(t, "a", start + 1h));
}

// In the first case the third denial completes the streak. In the second an allowed request after
// two denials restarts the count, so the last denial is only the first of a new streak. In the
// third the block, once reached, outlasts an allowed request, and a later denial does not report
// completion again.
TEST(NetState, StreaksCountDenialsInARow) {
    struct Case {
        std::vector<bool> denials;
        // Expected return value per step: true only for the denial that completes the streak, not
        // for later ones.
        std::vector<bool> completed;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {{true, true, true}, {false, false, true}, true},
        {{true, true, false, true}, {false, false, false, false}, false},
        {{true, true, true, false, true}, {false, false, true, false, false}, true},
    };
    for (const auto& c : cases) {
        NetTables t;
        for (std::size_t i = 0; i < c.denials.size(); ++i)
            EXPECT_EQ(net_streak_note(t, "a", "chat", c.denials[i]), c.completed[i]) << i;
        EXPECT_EQ(net_streak_blocked(t, "a", "chat"), c.blocked);
        // Streaks are kept per chat as well as per extension.
        EXPECT_FALSE(net_streak_blocked(t, "a", "other"));
    }
}

TEST(NetState, ClearingStreaksTouchesOneExtension) {
    NetState net;
    net.with([](NetTables& t) {
        for (int i = 0; i < 3; ++i) {
            net_streak_note(t, "a", "c1", true);
            net_streak_note(t, "a", "c2", true);
            // Extension b shares chat c1 with a, so clearing by chat instead of by extension would
            // show.
            net_streak_note(t, "b", "c1", true);
        }
    });
    net_streaks_clear(net, "a");
    net.with([](NetTables& t) {
        EXPECT_FALSE(net_streak_blocked(t, "a", "c1"));
        EXPECT_FALSE(net_streak_blocked(t, "a", "c2"));
        EXPECT_TRUE(net_streak_blocked(t, "b", "c1"));
    });
}

TEST(NetState, LogLinesFromRequestsAndPlans) {
    // The prefix is 15 bytes, so with 8176 letters the text reaches 8191. The two-byte character
    // would fill bytes 8192 and 8193, and a plain cut at 8192 would split it.
    const std::string url = "https://h.test/" + std::string(8176, 'a') + "\xC3\xA9" + std::string(900, 'b');
    const ExtRequest req{"get", url, {}, std::string("body")};
    const auto line = net_log_from_request(7, req, "blocked");
    EXPECT_EQ(line.method, "GET");
    EXPECT_EQ(line.url.size(), 8191u) << "cut before the two-byte character that crosses 8192";
    EXPECT_EQ(line.request_bytes, 4u);
    EXPECT_FALSE(line.error);

    const NetError refused{"net_refused_range", "10.0.0.5", models::IpCategory::Private};
    // The error overrides the decision passed in: "invalid" becomes "refused_range", and the
    // address lands both in ip and after the code in error.
    const auto range = net_log_from_request(7, req, "invalid", &refused);
    EXPECT_EQ(net_log_json(range).dump(),
              R"({"atMs":7,"method":"GET","url":")" + range.url +
                  R"(","ip":"10.0.0.5","status":null,"requestBytes":4,"responseBytes":null,"decision":"refused_range","error":"net_refused_range:10.0.0.5"})");

    RequestPlan plan;
    plan.method = "PUT";
    plan.url = "https://h.test/";
    plan.body_bytes = 3;
    Outcome o;
    o.error = "net_denied";
    // A negative time comes out as 0 in the JSON.
    o.log = net_log_from_plan(-5, plan, "denied");
    o.streak_blocked = true;
    EXPECT_EQ(outcome_json(o).dump(),
              R"({"review":null,"response":null,"error":"net_denied","log":{"atMs":0,"method":"PUT","url":"https://h.test/","ip":null,"status":null,"requestBytes":3,"responseBytes":null,"decision":"denied","error":null},"streakBlocked":true})");
}

TEST(NetState, PlanIdsAre128RandomBitsInHex) {
    const auto a = net_plan_id(), b = net_plan_id();
    // Four bits per hex digit make 32 digits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
