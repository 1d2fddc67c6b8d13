/*
 * Checks the JSON message a guest's stream gets after the host's state changes. One cursor lives
 * through a test and remembers what was sent, so the first message carries the whole view and
 * later ones only differences in messages, talk and game. The tests change the state through the
 * host calls or straight under its lock, then build the next message and compare it. The order of
 * those builds matters, as each one moves the cursor on.
 */
#include "mp_fixture.hpp"
#include "multiplayer/host/stream.hpp"

namespace ovik::test {
namespace {

using multiplayer::GuestMsg;

class MpStreamMessage : public MpTable {
protected:
    // Not a plain read: building a message also updates the cursor, so a second call with no
    // change between leaves out what the first one sent.
    Json next() {
        std::lock_guard lock(s->mu);
        return Json::parse(multiplayer::guest_view_message_locked(*s, cursor));
    }
    static std::vector<GuestMsg> msgs(std::vector<std::uint64_t> idx) {
        std::vector<GuestMsg> out;
        for (auto i : idx) out.push_back({i, "assistant", "m" + std::to_string(i)});
        return out;
    }
    void set_view(std::vector<GuestMsg> m) {
        std::lock_guard lock(s->mu);
        s->view.messages = std::move(m);
    }
    multiplayer::StreamCursor cursor{"a", {}, std::nullopt, 0, 0};
};

TEST_F(MpStreamMessage, DifferencesTable) {
    set_view(msgs({10, 11, 12, 13, 14}));
    Json first = next();
    EXPECT_FALSE(first.contains("msgs"));
    EXPECT_EQ(first["view"]["messages"].size(), 5u);
    struct Case {
        std::function<void(std::vector<GuestMsg>&)> change;
        std::uint64_t base, from;
        std::vector<std::uint64_t> items;
    };
    const std::uint64_t none = UINT64_MAX;
    // The rows build on each other, since one list is changed throughout. "base" is the first
    // index still held and "from" the first index that differs, with the items from there on
    // resent. Editing 12 in 10..14 gives from 12 and items 12, 13, 14; dropping 14 gives from 14
    // and no items, which tells the page to cut its tail.
    const std::vector<Case> cases{
        {[](auto&) {}, 10, none, {}},
        {[](auto& m) { m[2].html = "edited"; }, 10, 12, {12, 13, 14}},
        {[](auto& m) { m.pop_back(); }, 10, 14, {}},
        {[](auto& m) { m.erase(m.begin()); }, 11, none, {}},
        {[](auto& m) { m.push_back({20, "user", "new"}); }, 11, 20, {20}},
        {[](auto& m) { m.clear(); }, 0, 11, {}},  // every sent message at or above base 0 went
    };
    std::vector<GuestMsg> current = msgs({10, 11, 12, 13, 14});
    for (const auto& c : cases) {
        c.change(current);
        set_view(current);
        Json m = next();
        EXPECT_EQ(m["msgs"]["base"], c.base);
        EXPECT_EQ(m["msgs"]["from"], c.from);
        std::vector<std::uint64_t> got;
        for (const auto& it : m["msgs"]["items"]) got.push_back(it["idx"]);
        EXPECT_EQ(got, c.items);
        EXPECT_TRUE(m["view"]["messages"].empty());
    }
}

TEST_F(MpStreamMessage, TalkMarksGameRevAndKeyOrder) {
    for (int i = 0; i < 30; ++i) {
        std::lock_guard lock(s->mu);
        multiplayer::say_line_locked(*s, "host", "H", "line" + std::to_string(i));
        // Four seconds apart is 15 lines a minute, under the 20 after which MpTalk below is told
        // to slow down.
        clock.advance(4s);
    }
    Json first = next();
    EXPECT_EQ(first["talk"].size(), 30u);
    EXPECT_FALSE(first.contains("game"));
    EXPECT_FALSE(next().contains("talk"));
    // The cursor has already sent up to seq 30, so of 25, 31 and 0 only 31 goes out, wherever it
    // stands in the list.
    multiplayer::host_talk(*s, {{25, "host", "H", "old", 0}, {31, "host", "H", "new", 0}, {0, "host", "H", "zero", 0}});
    Json after = next();
    ASSERT_EQ(after["talk"].size(), 1u);
    EXPECT_EQ(after["talk"][0]["text"], "new");
    // The guest's own "per" values are laid over the shared ones: b is 1 for the table but 2 for
    // "a". The entry for "z" must not show up in this guest's message.
    multiplayer::host_game(*s, Json{{"shared", {{"a", 1}, {"b", 1}}}, {"per", {{"a", {{"b", 2}}}, {"z", {{"c", 3}}}}}}, {}, {}, {});
    Json game = next();
    EXPECT_EQ(game["game"], (Json{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(next().contains("game"));
    const std::string text = [&] {
        std::lock_guard lock(s->mu);
        return multiplayer::guest_view_message_locked(*s, cursor);
    }();
    // Looked up in the raw text, because the place of the key is the point here and not its value.
    EXPECT_EQ(text.find("{\"msgs\":"), 0u);
}

TEST_F(MpStreamMessage, RoundAndPlayers) {
    seat("a");
    online("a");
    multiplayer::Table t;
    t.players = {{"host", "H", std::string("hostpic"), true, false, std::nullopt},
                 {"a", "Ana", std::nullopt, false, false, std::vector<multiplayer::SheetRow>{{"HP", "3"}}},
                 {"b", "Bo", std::nullopt, false, true, std::nullopt}};
    t.order = {"host", "a", "b"};
    t.open = {"a"};
    t.texting = multiplayer::TextRules{10, 500};
    multiplayer::host_table(*s, t, std::nullopt);
    multiplayer::typing_set(s, "a", "talk");
    // The round then says cards 1 although the array is empty, so the number is not the array's
    // length.
    multiplayer::host_cards(*s, Json::array());
    Json m = next();
    const Json& round = m["round"];
    EXPECT_FALSE(round.contains("open"));
    EXPECT_FALSE(round.contains("vote"));
    EXPECT_EQ(round["cards"], 1);
    EXPECT_EQ(round["texting"], (Json{{"max_len", 500}, {"per_hour", 10}}));
    EXPECT_TRUE(round["current"].is_null());
    EXPECT_EQ(m["players"], round["players"]);
    // The table above lists "a" as offline; the true here comes from the online("a") call.
    EXPECT_EQ(m["players"][1], (Json{{"id", "a"}, {"name", "Ana"}, {"avatar", nullptr}, {"host", false}, {"online", true},
                                     {"sheet", Json::array({Json::array({"HP", "3"})})}, {"typing", "talk"}}));
    EXPECT_EQ(m["players"][2]["online"], false);  // the page's value does not reach guests
    EXPECT_EQ(m["players"][0]["online"], true);
    EXPECT_EQ(m["you"], "a");
}

}  // namespace
}  // namespace ovik::test
