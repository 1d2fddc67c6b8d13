/*
 * Checks the route by which a guest sends a turn, and the token and routing rules in front of it.
 * A request passes the body rules first, then the bearer token, then the repeat key and the gate.
 * The gate is opened for named players and an accepted turn uses up that player's opening, so
 * tests reopen it before each turn they want taken. An accepted turn reaches the shell as an
 * event, which is where its final text is checked.
 */
#include "mp_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

class MpTurn : public MpTable {
protected:
    core::HttpReply turn(const std::string& token, const Json& b) { return call(req("POST", "/mp/turn", token, b.dump())); }
};

TEST_F(MpTurn, GateTakesOneTurnPerOpening) {
    const std::string a = seat("a"), b = seat("b");
    EXPECT_EQ(word(turn(a, {{"text", "hi"}, {"id", "1"}})), "not_your_turn");
    // Naming "a" twice still gives one turn, as the refusal of id 2 below shows.
    open_gate({"a", "a"});
    // Id 1 was refused a moment ago and is accepted now, so a refused turn does not use up its
    // key. The text keeps its blanks, while "to" is cut to 128 characters.
    auto taken = turn(a, {{"text", " hi "}, {"id", "1"}, {"to", std::string(200, 'c')}});
    EXPECT_EQ(taken.status, 202u);
    EXPECT_EQ(body(taken), (Json{{"ok", true}}));
    EXPECT_EQ(last("mp://turn"), (Json{{"player", "a"}, {"text", " hi "}, {"pass", false}, {"to", std::string(128, 'c')}}));
    EXPECT_EQ(word(turn(a, {{"text", "again"}, {"id", "2"}})), "not_your_turn");
    // The gate is closed to "a" by now, yet the known key gets ok: a client that lost the first
    // answer can resend without an error or a second event.
    EXPECT_EQ(body(turn(a, {{"text", "hi"}, {"id", "1"}})), (Json{{"ok", true}, {"repeat", true}}));
    EXPECT_EQ(word(turn(b, {{"text", "hi"}})), "not_your_turn");
    EXPECT_EQ(events("mp://turn"), 1);
}

TEST_F(MpTurn, BodyRulesTable) {
    const std::string a = seat("a");
    struct Case {
        Json body;
        unsigned status;
        std::string word;
    };
    // The length is checked even on a pass, so 32769 characters are refused while 32768 fit. A
    // pass within the limit has its text dropped, which the check after the loop reads from the
    // last row.
    const std::vector<Case> cases{
        {{{"text", std::string(32769, 'x')}, {"pass", true}}, 413, "too_long"},
        {{{"text", " \n\t "}}, 400, "empty"},
        {{{"text", std::string(32768, 'x')}}, 202, ""},
        {{{"text", "ignored"}, {"pass", true}}, 202, ""},
    };
    for (const auto& c : cases) {
        open_gate({"a"});
        auto r = turn(a, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.word.empty()) {
            EXPECT_EQ(word(r), c.word);
        }
    }
    EXPECT_EQ(last("mp://turn")["text"], "");
    EXPECT_EQ(turn("nobody", {{"text", "x"}}).status, 401u);
}

TEST_F(MpTurn, KeysAreFirst64CharsAndForgottenAfter32) {
    const std::string a = seat("a");
    open_gate({"a"});
    ASSERT_EQ(turn(a, {{"text", "x"}, {"id", std::string(64, 'k') + "1"}}).status, 202u);
    // The two ids differ only in their 65th character, so they count as the same key.
    EXPECT_EQ(body(turn(a, {{"text", "x"}, {"id", std::string(64, 'k') + "2"}}))["repeat"], true);
    // These 32 newer keys push out the first one. The gate is then opened once more, so that the
    // old key can be taken as a new turn and not refused as out of turn.
    for (int i = 0; i < 32; ++i) {
        open_gate({"a"});
        ASSERT_EQ(turn(a, {{"text", "x"}, {"id", "n" + std::to_string(i)}}).status, 202u);
    }
    open_gate({"a"});
    EXPECT_FALSE(body(turn(a, {{"text", "x"}, {"id", std::string(64, 'k')}})).contains("repeat"));
}

// The token is wrong throughout, so an answer other than 401 proves that the body was judged
// first: 415 for the content type, 400 for broken JSON, 422 for a null or doubled field. A type
// ending in +json counts as JSON, with parameters allowed, and so gets as far as the 401.
TEST_F(MpTurn, JsonBodyRuleComesBeforeTheToken) {
    auto plain = req("POST", "/mp/turn", "wrong", R"({"text":"x"})", false);
    plain.headers.emplace_back("content-type", "text/plain");
    EXPECT_EQ(call(plain).status, 415u);
    EXPECT_EQ(call(req("POST", "/mp/turn", "wrong", "{")).status, 400u);
    EXPECT_EQ(call(req("POST", "/mp/turn", "wrong", R"({"text":null})")).status, 422u);
    EXPECT_EQ(call(req("POST", "/mp/turn", "wrong", R"({"text":"a","text":"b"})")).status, 422u);
    auto r = call(req("POST", "/mp/turn", "wrong", R"({"text":"x"})"));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(header(r, "cache-control"), "no-store, private");
    auto ct = req("POST", "/mp/turn", "wrong", R"({"text":"x"})", false);
    ct.headers.emplace_back("content-type", "application/vnd.qel+json; charset=utf-8");
    EXPECT_EQ(call(ct).status, 401u);
}

TEST_F(MpTurn, TypingMarkGoesBeforeTheTurn) {
    const std::string a = seat("a");
    multiplayer::typing_set(s, "a", "talk");
    open_gate({"a"});
    turn(a, {{"text", "x"}});
    auto ev = shell.events();
    // Only the last two events are compared, since the setup may have sent others before them. The
    // empty typing object must come first, so the page never shows a player still typing after
    // their turn arrived.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].first, "mp://typing");
    EXPECT_EQ(ev[ev.size() - 2].second, Json::object());
    EXPECT_EQ(ev.back().first, "mp://turn");
}

TEST_F(MpTurn, BearerValuesTable) {
    const std::string a = seat("a");
    // The scheme is matched with its case and exactly one space, and the token in full: one extra
    // byte at the end is enough to fail.
    const std::vector<std::pair<std::string, bool>> cases{
        {"Bearer " + a, true},           {"Bearer ", false},          {"bearer " + a, false},
        {"Bearer  " + a, false},         {"Bearer " + a + "\xC3", false}, {"Bearer " + a + "x", false},
        {a, false},
    };
    for (const auto& [value, ok] : cases) {
        std::lock_guard lock(s->mu);
        EXPECT_EQ(s->bearer_locked({{"authorization", value}}).has_value(), ok) << value;
    }
    std::lock_guard lock(s->mu);
    s->guests.push_back({"empty", "", {"E", "", "", {}, ""}});
    EXPECT_FALSE(s->bearer_locked({{"authorization", "Bearer "}}));
    EXPECT_FALSE(s->bearer_locked({}));
}

TEST_F(MpTurn, RouterTable) {
    // The row a method and path reach (its path), or none.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"POST", "/mp/join", "/mp/join"}, {"GET", "/mp/join", ""},
        {"GET", "/mp/stream", "/mp/stream"}, {"POST", "/mp/nothing", ""},
        {"POST", "/mp/typing", "/mp/typing"}, {"GET", "/mp/avatar", "/mp/avatar"},
    };
    const auto rows = server();
    for (const auto& [m, p, r] : cases) {
        const auto judged = core::judge_request(*rows, req(m, p, ""));
        EXPECT_EQ(judged.route ? judged.route->path : "", r) << m << p;
    }
    // A known path with the wrong method gets the same bare 404 as an unknown path.
    auto none = call(req("GET", "/mp/join", ""));
    EXPECT_EQ(none.status, 404u);
    EXPECT_TRUE(none.body.empty());
}

}  // namespace
}  // namespace ovik::test
