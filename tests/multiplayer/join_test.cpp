/*
 * Exercises POST /mp/join, which holds a guest's request open until the host answers, the guest
 * disconnects or the wait runs out. A test creates an invite, starts the join in the background,
 * waits for the offer to appear in the pending list and passes its id to host_answer, which
 * settles the guest's reply. That order matters, because an offer has no id to answer until it is
 * queued. The tests then check both the reply and the session state behind s, taking s->mu where
 * requests may still be running.
 */
#include "mp_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

using multiplayer::host_answer;
using multiplayer::host_invite;

class MpJoin : public MpTable {
protected:
    // The number is a lifetime in hours: ExpiredInviteRefused passes 1 and finds the invite dead
    // after 3600 seconds.
    std::string invite() { return host_invite(*s, 24)["secret"].get<std::string>(); }
    static std::string join_body(const std::string& secret, const std::string& name = "Bo") {
        return Json{{"secret", secret}, {"persona", {{"name", name}}}}.dump();
    }
    // Returns a future because a valid join gets no reply until the host decides, so a blocking
    // call here would stall the test.
    std::future<core::HttpReply> join(const std::string& secret, const std::string& name = "Bo") {
        return start(req("POST", "/mp/join", "", join_body(secret, name), false));
    }
    // Waits until at least n offers are queued, then returns the id of the nth. The polling lambda
    // drops the lock after each look, so the join can get in to queue itself. If the wait fails,
    // at() throws instead of reading past the end.
    std::string offer(std::size_t n = 1) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(s->mu);
            return s->pending.size() >= n;
        }));
        std::lock_guard lock(s->mu);
        return s->pending.at(n - 1).id;
    }
};

TEST_F(MpJoin, BackoffAfterFourWrongSecrets) {
    const std::string good = invite();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body("wrong"), false))), "refused");
    EXPECT_EQ(s->join_wait_until, clock_secs());  // no wait below four
    // The fourth failure in a row is the first to impose a wait, here 2 seconds.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body("wrong"), false))), "refused");
    EXPECT_EQ(s->join_wait_until, clock_secs() + 2);
    // Even the right secret is turned away during the wait, and the attempt is not counted:
    // failures stay at 4.
    auto slowed = call(req("POST", "/mp/join", "", join_body(good), false));
    EXPECT_EQ(slowed.status, 429u);
    EXPECT_EQ(s->join_failures, 4u);
    clock.advance(2s);
    auto waiting = join(good);
    offer();
    // The count clears as soon as a good secret is queued, before the host has answered.
    EXPECT_EQ(s->join_failures, 0u);
    {
        std::lock_guard lock(s->mu);
        // Set directly, to avoid sitting through the waits of eleven real failures. The next wrong
        // secret is the twelfth and costs 300 seconds.
        s->join_failures = 11;
    }
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body("wrong"), false))), "refused");
    EXPECT_EQ(s->join_wait_until, clock_secs() + 300);
}

TEST_F(MpJoin, AllowedOfferSeatsTheGuest) {
    const std::string secret = invite();
    auto pending = join(secret);
    const std::string id = offer();
    EXPECT_EQ(events("mp://changed"), 2);  // the invite, then the offer
    // No seat is named, so the guest gets a new one with a generated id.
    host_answer(*s, id, true, std::nullopt);
    auto reply = pending.get();
    ASSERT_EQ(reply.status, 200u);
    const auto j = body(reply);
    EXPECT_EQ(j["player"].get<std::string>().size(), 12u);
    EXPECT_EQ(j["token"].get<std::string>().size(), 43u);
    EXPECT_EQ(header(reply, "cache-control"), "no-store, private");
    EXPECT_EQ(header(reply, "pragma"), "no-cache");
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->guests.size(), 1u);
    // The session keeps a hash of the token, so the reply is where the guest obtains the token
    // itself.
    EXPECT_EQ(s->guests[0].token_hash, multiplayer::secret_hash(j["token"].get<std::string>()));
    EXPECT_TRUE(s->invites.empty());
    EXPECT_TRUE(s->pending.empty());
}

TEST_F(MpJoin, RefusalsTable) {
    seat("a");
    std::vector<std::future<core::HttpReply>> waiting;
    // Each join needs its own invite, because a waiting offer holds the one it used.
    for (int i = 0; i < 4; ++i) waiting.push_back(join(invite()));
    offer(4);
    // Four offers are already waiting, so a fifth is refused even with a valid invite.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body(invite()), false))), "busy");
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", "{", false))), "bad_request");
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", R"({"secret":"x"})", false))), "bad_request");
    // A repeated key is refused outright, so neither value of "secret" is silently picked.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", R"({"secret":"x","secret":"y","persona":{"name":"a"}})", false))), "bad_request");
    // Balanced brackets, but nested 200 deep.
    std::string deep(200, '[');
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", deep + std::string(200, ']'), false))), "bad_request");
    auto too_long = req("POST", "/mp/join", "", "", false);
    too_long.body_too_long = true;
    EXPECT_EQ(call(too_long).status, 413u);
    // The name holds only spaces and a control character. The queue is still full here, so the
    // answer "persona" shows that the name is checked before the queue limit.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body(invite(), " \x01 "), false))), "persona");
    // None of these refusals counts as a wrong secret, so none brings the backoff closer.
    EXPECT_EQ(s->join_failures, 0u);
}

TEST_F(MpJoin, FullWhenEverySeatIsOnline) {
    reset(1);
    seat("a");
    online("a");
    // With the only seat online, the join is refused at once and its invite is left unspent.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body(invite()), false))), "full");
    // Once the guest is offline the seat could be taken over, so the next join is queued for the
    // host to decide.
    online("a", 0);
    auto pending = join(invite());
    const std::string id = offer();
    // Allowed on a full table with no offline seat named: the invite is used up all the same.
    EXPECT_EQ(error_of([&] { host_answer(*s, id, true, std::nullopt); }), "full");
    EXPECT_EQ(word(pending.get()), "full");
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->invites.size(), 1u);  // only the one refused at once is left
}

TEST_F(MpJoin, SeatRules) {
    const std::string old_token = seat("offline");
    seat("on");
    online("on");
    struct Case {
        std::optional<std::string> seat;
        bool allow;
        std::string expect;  // the id given, "random", or the word
    };
    // A named seat is granted if its guest is offline, or if nobody holds that id, as with "left".
    // An online seat, the id "host" and a 65-character id are passed over for a generated one. The
    // rows share one table, so the guests add up.
    const std::vector<Case> cases{{"offline", true, "offline"}, {"on", true, "random"},       {"host", true, "random"},
                                  {"left", true, "left"},       {std::string(65, 'x'), true, "random"},
                                  {"offline", false, "denied"}, {std::nullopt, false, "denied"}};
    for (const auto& c : cases) {
        auto pending = join(invite());
        const std::string id = offer();
        host_answer(*s, id, c.allow, c.seat);
        auto reply = pending.get();
        if (c.expect == "denied") {
            EXPECT_EQ(reply.status, 403u);
            EXPECT_EQ(word(reply), "denied");
        } else if (c.expect == "random") {
            EXPECT_EQ(body(reply)["player"].get<std::string>().size(), 12u);
        } else {
            EXPECT_EQ(body(reply)["player"], c.expect);
        }
    }
    std::lock_guard lock(s->mu);
    // Taking over a seat keeps its place and id but replaces the token, so the earlier bearer
    // stops working.
    EXPECT_EQ(s->guests[0].id, "offline");
    EXPECT_FALSE(s->bearer_locked({{"authorization", "Bearer " + old_token}}));
    // Two seats from the start plus four new ones: "left" and three generated. The takeover and
    // the two denials add none.
    EXPECT_EQ(s->guests.size(), 6u);
}

TEST_F(MpJoin, DisconnectWithdrawsTheOffer) {
    const std::string secret = invite();
    const int before = events("mp://changed");
    // The connection closes while the offer waits: the request is dropped and its guard runs.
    auto dropped = std::async(std::launch::async,
                              [&] { return call_until_gone(req("POST", "/mp/join", "", join_body(secret), false), 300ms); });
    // The offer has to be seen before the 300 ms connection closes.
    const std::string id = offer();
    EXPECT_FALSE(dropped.get());
    {
        std::lock_guard lock(s->mu);
        EXPECT_TRUE(s->pending.empty());
        EXPECT_TRUE(s->join_waiters.empty());
    }
    EXPECT_EQ(events("mp://changed"), before + 2);  // queued, then withdrawn
    // An answer that comes after the guest has gone is reported to the host and seats nobody.
    EXPECT_EQ(error_of([&] { host_answer(*s, id, true, std::nullopt); }), "cancelled");
    // The invite admits again.
    auto again = join(secret);
    offer();
}

TEST_F(MpJoin, UnansweredOfferTimesOut) {
    // Set before reset(), so that the rebuilt session starts with the short wait.
    timeouts.join = 50ms;
    reset();
    auto reply = call(req("POST", "/mp/join", "", join_body(invite()), false));
    EXPECT_EQ(reply.status, 408u);
    EXPECT_EQ(word(reply), "timeout");
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pending.empty());
    EXPECT_EQ(s->invites.size(), 1u);  // the invite works again
}

TEST_F(MpJoin, TwoGuestsOneInvite) {
    const std::string secret = invite();
    auto first = join(secret);
    offer();
    // The first offer holds the invite while it waits, so the same secret is refused and counts as
    // a failure.
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body(secret), false))), "refused");
    EXPECT_EQ(s->join_failures, 1u);
}

TEST_F(MpJoin, ExpiredInviteRefused) {
    const std::string secret = host_invite(*s, 1)["secret"];
    // Lands exactly on the one-hour limit, where the invite is already expired.
    clock.advance(3600s);
    EXPECT_EQ(word(call(req("POST", "/mp/join", "", join_body(secret), false))), "refused");
}

}  // namespace
}  // namespace ovik::test
