/*
 * Checks the table's talk log and its votes, both through direct calls and through the guest
 * routes. A talk line is cleaned, rate limited per player, numbered and kept in a capped log, and
 * each accepted line is announced as an event. A vote starts with its starter's yes, takes ballots
 * from the host and the online guests, and ends with an event as soon as the outcome is settled.
 * Calls ending in _locked are made with the state's mutex held, the host_ calls without it.
 */
#include "mp_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

using multiplayer::say_line_locked;

class MpTalk : public MpTable {
protected:
    // Folds both outcomes into one string: the refusal word, or the text as it was stored after
    // cleaning. A table can then compare either with one check.
    std::string say(const std::string& player, const std::string& text, const std::string& name = "N") {
        std::lock_guard lock(s->mu);
        auto r = say_line_locked(*s, player, name, text);
        if (auto* w = std::get_if<std::string>(&r)) return *w;
        return std::get<multiplayer::TalkMsg>(r).text;
    }
};

TEST_F(MpTalk, LineCleaningTable) {
    // A thousand three-byte characters are 3000 bytes and still fit, so the limit counts
    // characters; one more "x" is refused.
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "\xE2\x82\xAC";
    // Outer blanks are trimmed and inner control characters dropped, but the newline stays: tab
    // and carriage return vanish from the second row.
    const std::vector<std::pair<std::string, std::string>> cases{
        {" \t\x01 ", "empty"},
        {"  a\tb\rc\nd  ", "abc\nd"},
        {thousand, thousand},
        {thousand + "x", "too_long"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(say("host", in), out);
    std::lock_guard lock(s->mu);
    // The two refused lines leave nothing in the log and use up no number, so the last seq is 2.
    EXPECT_EQ(s->talk.size(), 2u);
    EXPECT_EQ(s->talk.back().seq, 2u);
    EXPECT_EQ(s->talk.back().ts, clock_secs() * 1000);
}

TEST_F(MpTalk, RateLimitLogCapAndNames) {
    // The clock stands still here, so all 20 lines fall in one minute and the next is refused. The
    // limit is per player: "q" may still speak.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(say("p", "x"), "x");
    EXPECT_EQ(say("p", "x"), "slow_down");
    EXPECT_EQ(say("q", "x"), "x");
    clock.advance(60s);
    EXPECT_EQ(say("p", "x"), "x");
    // Ten names take turns 3 s apart, so each speaks twice a minute and none is refused.
    for (int i = 0; i < 200; ++i) {
        clock.advance(3s);
        say("r" + std::to_string(i % 10), "y", std::string(70, 'n'));
    }
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->talk.size(), 200u);
    // Accepted so far: 20 from p, 1 from q, 1 more from p and these 200, which makes 222. The log
    // keeps the last 200, so it starts at 23.
    EXPECT_EQ(s->talk.front().seq, 23u);
    EXPECT_EQ(s->talk.back().name, std::string(64, 'n'));
    EXPECT_EQ(last("mp://say")["seq"], 222);
}

TEST_F(MpTalk, RestoreKeepsTheCounterAndGuestRoute) {
    std::vector<multiplayer::TalkMsg> saved;
    // Seq 500 sits in the middle, so the counter has to come from the highest number and not from
    // the last entry, which is 250.
    for (int i = 0; i < 250; ++i) saved.push_back({static_cast<std::uint64_t>(i == 100 ? 500 : i + 1), "host", "H", "t", 0});
    {
        std::lock_guard lock(s->mu);
        s->talk_seq = 7;
    }
    multiplayer::host_talk(*s, saved);
    EXPECT_EQ(s->talk.size(), 200u);
    EXPECT_EQ(s->talk.front().seq, 51u);
    EXPECT_EQ(s->talk_seq, 500u);
    // Emptying the log leaves the counter alone, so a later line cannot reuse a number that guests
    // have already seen.
    multiplayer::host_talk(*s, {});
    EXPECT_TRUE(s->talk.empty());
    EXPECT_EQ(s->talk_seq, 500u);
    const std::string a = seat("a", "Ana");
    EXPECT_EQ(call(req("POST", "/mp/say", a, R"({"text":"hi","id":"k"})")).status, 202u);
    EXPECT_EQ(body(call(req("POST", "/mp/say", a, R"({"text":"hi","id":"k"})")))["repeat"], true);
    // 501 and not 502: the second post with id "k" was answered as a repeat and added no line.
    EXPECT_EQ(last("mp://say")["seq"], 501);
    EXPECT_EQ(last("mp://say")["name"], "Ana");
    EXPECT_EQ(word(call(req("POST", "/mp/say", a, R"({"text":"  "})"))), "empty");
    EXPECT_EQ(error_of([&] { multiplayer::host_say(*s, "H", " "); }), "empty");
}

class MpVote : public MpTable {};

TEST_F(MpVote, MajorityTable) {
    struct Case {
        int online;
        std::vector<std::pair<std::string, bool>> ballots;
        std::optional<bool> passed;
    };
    // The voters are the host and the online guests, and the host who starts has already said yes.
    // With no guests that is 1 of 1 and passes at once. One guest saying no makes 1 to 1 of 2,
    // which leaves the vote open; two saying no make 2 of 3 and it fails.
    const std::vector<Case> cases{
        {0, {}, true},
        {1, {}, std::nullopt},
        {1, {{"g0", true}}, true},
        {1, {{"g0", false}}, std::nullopt},
        {2, {{"g0", true}}, true},
        {2, {{"g0", false}, {"g1", false}}, false},
    };
    for (const auto& c : cases) {
        reset();
        // Guests must be online before the vote starts, because the start itself can already
        // decide it.
        for (int i = 0; i < c.online; ++i) {
            seat("g" + std::to_string(i));
            online("g" + std::to_string(i));
        }
        const int before = events("mp://vote");
        multiplayer::host_vote(*s, multiplayer::VoteStart{"v", "host", "Host", "Inn"});
        for (const auto& [who, yes] : c.ballots) {
            std::lock_guard lock(s->mu);
            EXPECT_EQ(multiplayer::vote_ballot_locked(*s, "v", who, yes), "");
        }
        if (c.passed) {
            EXPECT_EQ(last("mp://vote"), (Json{{"id", "v"}, {"passed", *c.passed}}));
            EXPECT_FALSE(s->vote);
        } else {
            EXPECT_EQ(events("mp://vote"), before);
            EXPECT_TRUE(s->vote);
        }
    }
}

TEST_F(MpVote, BallotsAndRouteRefusals) {
    const std::string a = seat("a");
    seat("b");
    online("b");
    // No vote runs yet, but the word is about the connection: that is judged before the vote's id.
    EXPECT_EQ(word(call(req("POST", "/mp/vote", a, R"({"vote":"v","yes":true})"))), "not_connected");
    online("a");
    multiplayer::host_vote(*s, multiplayer::VoteStart{"v", "a", std::string(100, 'b'), std::string(200, 'l')});
    EXPECT_EQ(s->vote->by.size(), 64u);
    EXPECT_EQ(s->vote->label.size(), 120u);
    EXPECT_EQ(error_of([&] { multiplayer::host_vote(*s, multiplayer::VoteStart{"w", "host", "H", "X"}); }), "vote_busy");
    // "a" started the vote, and that already counted as its ballot.
    EXPECT_EQ(word(call(req("POST", "/mp/vote", a, R"({"vote":"v","yes":true})"))), "voted");
    EXPECT_EQ(word(call(req("POST", "/mp/vote", a, R"({"vote":"old","yes":true})"))), "vote_gone");
    multiplayer::host_vote_cast(*s, "v", false);
    EXPECT_EQ(error_of([&] { multiplayer::host_vote_cast(*s, "v", false); }), "voted");
    {
        std::lock_guard lock(s->mu);
        auto view = s->vote_view_locked("host");
        EXPECT_EQ(view->yes, 1u);
        EXPECT_EQ(view->no, 1u);
        EXPECT_EQ(view->of, 3u);
        EXPECT_EQ(view->mine, false);
        EXPECT_FALSE(s->vote_view_locked("b")->mine);
    }
    // The guest who voted yes leaves while "b" goes offline: the tally runs again.
    online("b", 0);
    multiplayer::host_kick(*s, "a");
    EXPECT_FALSE(s->vote);  // 0 yes, 1 no of 1 voter: decided
    EXPECT_EQ(last("mp://vote"), (Json{{"id", "v"}, {"passed", false}}));
    // Clearing when no vote is left still announces one change.
    const int changed = events("mp://changed");
    multiplayer::host_vote(*s, std::nullopt);
    EXPECT_EQ(events("mp://changed"), changed + 1);
}

}  // namespace
}  // namespace ovik::test
