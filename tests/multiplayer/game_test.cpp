/*
 * Checks what guests may do with, and fetch from, the game the host publishes: acting on offers,
 * sending a sheet, reading shared cards and loading pictures. A test publishes state through
 * host_game, host_cards or the view, then sends guest requests and compares status, error word and
 * emitted events. Offers taken, sheet allowances and revisions live in the shared state s, so the
 * order of calls and table rows matters. Direct access to s that could meet the host's own work
 * takes s->mu.
 */
#include "core/base64.hpp"
#include "mp_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

using multiplayer::OfferGate;

class MpGame : public MpTable {
protected:
    // Replaces the offers, pictures and sheet builders together with the game, so an argument left
    // out publishes an empty list, or no game at all.
    void publish(std::vector<OfferGate> offers, std::optional<Json> game = std::nullopt, std::vector<std::string> pics = {},
                 std::vector<std::string> builders = {}) {
        multiplayer::host_game(*s, game, offers, pics, builders);
    }
    core::HttpReply act(const std::string& token, const std::string& b) { return call(req("POST", "/mp/act", token, b, false)); }
};

TEST_F(MpGame, ActGateTable) {
    const std::string a = seat("a"), b = seat("b");
    publish({{"roll1", std::nullopt}, {"mine", std::string("a")}, {"bar", std::nullopt}, {"world-gift", std::nullopt}});
    struct Case {
        std::string token;
        std::vector<std::string> open;
        std::string body;
        unsigned status;
        std::string word;
    };
    // Rows build on each other: "a" takes roll1 in the first, the same id k1 makes the second a
    // harmless repeat, and the third finds the offer gone for "b". The offer bar can be taken
    // twice. Draws must be numbers from 0 up to but not including 1, in a list that is not empty.
    // The bad_dice rows have no open turn and name a taken offer, so the dice are checked before
    // both.
    const std::vector<Case> cases{
        {a, {"a"}, R"({"offer":"roll1","draws":[0,0.5,0.999],"id":"k1","player":"fake"})", 202, ""},
        {a, {"a"}, R"({"offer":"roll1","id":"k1"})", 202, ""},  // a repeat
        {b, {"b"}, R"({"offer":"roll1"})", 409, "offer_gone"},
        {b, {"b"}, R"({"offer":"mine"})", 403, "not_yours"},
        {a, {}, R"({"offer":"mine"})", 409, "not_your_turn"},
        {a, {"a"}, R"({"offer":"bar"})", 202, ""},
        {a, {"a"}, R"({"offer":"bar"})", 202, ""},
        {a, {"a"}, R"({"offer":"world-gift"})", 202, ""},
        {a, {"a"}, R"({"offer":"nope"})", 409, "offer_gone"},
        {a, {}, R"({"offer":"roll1","draws":[]})", 400, "bad_dice"},
        {a, {}, R"({"offer":"roll1","draws":[1]})", 400, "bad_dice"},
        {a, {}, R"({"offer":"roll1","draws":[-0.1]})", 400, "bad_dice"},
        {a, {}, R"({"offer":"roll1","draws":[null]})", 400, "bad_dice"},
        {a, {}, R"({"offer":"roll1","draws":null})", 400, "bad_dice"},
        {a, {}, R"({"offer":""})", 400, "bad_request"},
        {a, {}, R"(["roll1"])", 400, "bad_request"},
        {a, {}, std::string(16385, ' '), 413, "too_long"},
    };
    for (const auto& c : cases) {
        open_gate(c.open);
        auto r = act(c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 50);
        EXPECT_EQ(word(r), c.word) << c.body.substr(0, 50);
    }
    // Five rows got 202, but the repeat with id k1 emitted nothing: one event for roll1, two for
    // bar and one for world-gift.
    EXPECT_EQ(events("mp://act"), 4);
    // Naming roll1 in the last argument makes it available again, so "b", refused with offer_gone
    // in the table, now gets it.
    multiplayer::host_table(*s, multiplayer::Table{{}, {}, {}, {}, {}, {}, "", false, false, {}, {"b"}}, std::string("roll1"));
    EXPECT_EQ(act(b, R"({"offer":"roll1"})").status, 202u);
    EXPECT_EQ(last("mp://act")["player"], "b");
    open_gate({"a"});
    EXPECT_EQ(act(a, R"({"offer":")" + std::string(70, 'o') + R"("})").status, 409u);
}

TEST_F(MpGame, FirstActEventReplacesPlayerAndCutsOffer) {
    const std::string a = seat("a");
    publish({{std::string(64, 'o'), std::nullopt}});
    open_gate({"a"});
    // The 70 character name matches the published 64 character offer because it is cut before the
    // lookup. The player in the body is ignored in favour of the token's owner, and other fields
    // such as choice pass through.
    ASSERT_EQ(act(a, R"({"offer":")" + std::string(70, 'o') + R"(","player":"x","choice":2})").status, 202u);
    EXPECT_EQ(last("mp://act"), (Json{{"offer", std::string(64, 'o')}, {"player", "a"}, {"choice", 2}}));
}

TEST_F(MpGame, PublishRules) {
    std::vector<OfferGate> seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back({"o" + std::to_string(i), std::nullopt});
    {
        // The block drops the lock before publish is called.
        std::lock_guard lock(s->mu);
        s->taken_offers = {"o66", "gone"};
    }
    std::vector<std::string> pics{std::string(129, 'p'), "k1", "k1"};
    publish(seventy, Json{{"shared", {{"x", 1}}}}, pics, {"a"});
    EXPECT_EQ(s->offers.size(), 64u);
    // Taken offers are matched against all 70 published, not just the 64 stored: o66 stays taken
    // although it lies past the cut, while "gone" was not published and is forgotten.
    EXPECT_EQ(s->taken_offers, (std::set<std::string>{"o66"}));
    // The 129 character key is dropped; the duplicate is kept.
    EXPECT_EQ(s->pics, (std::vector<std::string>{"k1", "k1"}));
    EXPECT_EQ(s->game_rev, 1u);
    publish(seventy, Json{{"shared", {{"x", 1}}}});
    // Publishing an equal game again does not raise the revision.
    EXPECT_EQ(s->game_rev, 1u);
    // The string alone is 1048576 characters, so the JSON around it takes the game past that size.
    Json big = {{"shared", {{"x", std::string(1048576, 'x')}}}};
    EXPECT_EQ(error_of([&] { publish({}, big); }), "too_big");
    // The failed call also carried an empty offer list. The 64 offers are still there, so the size
    // is checked before anything is replaced.
    EXPECT_EQ(s->offers.size(), 64u);
    publish({}, std::nullopt);
    // Going from a game to none counts as a change.
    EXPECT_EQ(s->game_rev, 2u);
}

TEST_F(MpGame, SheetsOncePerAllowance) {
    const std::string a = seat("a");
    EXPECT_EQ(word(call(req("POST", "/mp/sheet", a, "{}", false))), "sheet_done");
    publish({}, std::nullopt, {}, {"a"});
    // A body without "sheet" is accepted, reported as null, and still uses up the allowance that
    // the builders list gave.
    EXPECT_EQ(call(req("POST", "/mp/sheet", a, R"({"other":1})", false)).status, 202u);
    EXPECT_EQ(last("mp://sheet"), (Json{{"player", "a"}, {"sheet", nullptr}}));
    EXPECT_EQ(word(call(req("POST", "/mp/sheet", a, R"({"sheet":1})", false))), "sheet_done");
    // The allowance is already spent, yet the answers are bad_request and too_long: the body is
    // checked before the allowance.
    EXPECT_EQ(word(call(req("POST", "/mp/sheet", a, std::string(200, '[') + std::string(200, ']'), false))), "bad_request");
    EXPECT_EQ(word(call(req("POST", "/mp/sheet", a, std::string(65537, ' '), false))), "too_long");
}

TEST_F(MpGame, CardsShareTable) {
    const std::string a = seat("a");
    EXPECT_EQ(word(call(req("GET", "/mp/cards", a))), "none");
    multiplayer::host_cards(*s, Json::array());
    // An empty list is still a share, unlike no list at all, which answers "none".
    EXPECT_EQ(call(req("GET", "/mp/cards", a)).body, R"({"rev":1,"cards":[]})");
    const Json list = Json::parse(R"([{"name":"N","id":"c1"},{"id":5}])");
    multiplayer::host_cards(*s, list);
    // The same cards with their keys in another order are equal as JSON, so the two calls raise
    // rev only once, from 1 to 2.
    multiplayer::host_cards(*s, Json::parse(R"([{"id":"c1","name":"N"},{"id":5}])"));
    EXPECT_EQ(call(req("GET", "/mp/cards", a)).body, R"({"rev":2,"cards":[{"id":"c1","name":"N"},{"id":5}]})");
    // Only string ids are collected; the card with the number 5 is still sent to guests.
    EXPECT_EQ(s->cards->ids, (std::vector<std::string>{"c1"}));
    multiplayer::host_cards(*s, std::nullopt);
    EXPECT_EQ(call(req("GET", "/mp/cards", a)).status, 404u);
    multiplayer::host_cards(*s, list);
    // Withdrawing the cards neither resets rev nor raises it, but sharing the same list afterwards
    // counts as new: 2 becomes 3.
    EXPECT_EQ(s->cards->rev, 3u);
    Json huge = Json::array({std::string(2097152 - 4, 'x')});  // ["..."] is exactly the limit
    multiplayer::host_cards(*s, huge);
    EXPECT_EQ(s->cards->text.size(), 2097152u);
    // One character more gives 2097149 + 4 = 2097153 bytes. The refusal leaves rev at 4.
    Json over = Json::array({std::string(2097152 - 3, 'x')});
    EXPECT_EQ(error_of([&] { multiplayer::host_cards(*s, over); }), "too_big");
    EXPECT_EQ(s->cards->rev, 4u);
    EXPECT_EQ(call(req("GET", "/mp/cards", "gone")).status, 401u);
}

class MpPictures : public MpTable {
protected:
    MpPictures() {
        // Looks in the store at the time of the request, and a key it does not hold yields
        // nothing. Both sources are set before reset(), and the seat comes last so that its token
        // belongs to the state reset() leaves.
        pictures.stored = [this](const std::string& key) -> std::optional<std::pair<std::string, std::vector<std::uint8_t>>> {
            auto it = store.find(key);
            if (it == store.end()) return std::nullopt;
            return std::pair{std::string("image/png"), it->second};
        };
        pictures.card = [](const std::string& id) -> std::optional<std::string> {
            if (id == "c1") return "data:image/webp;base64,AAEC";
            return std::nullopt;
        };
        reset();
        token = seat("a");
    }
    void view(std::vector<multiplayer::GuestMsg> msgs, std::string streaming = {}) {
        std::lock_guard lock(s->mu);
        s->view.messages = std::move(msgs);
        s->view.streaming = std::move(streaming);
    }
    unsigned image(const std::string& key) { return call(req("GET", "/mp/image?key=" + key, token)).status; }
    unsigned avatar(const std::string& id) { return call(req("GET", "/mp/avatar?id=" + id, token)).status; }
    // The sizes of "inline" and "big" sit on either side of the 3 MiB limit: 3145728 bytes and one
    // more.
    std::map<std::string, std::vector<std::uint8_t>> store{
        {"gen", {1}}, {"inline", std::vector<std::uint8_t>(3145728, 1)}, {"big", std::vector<std::uint8_t>(3145729, 1)},
        {"k-1", {1}}, {"chatimg_1", {2}}, {"user", {1}}};
    std::string token;
};

TEST_F(MpPictures, ImageAllowRulesTable) {
    // Covers both address forms the host recognises, a query that is not part of the key, and a
    // percent escape: k%2D1 allows the key k-1.
    multiplayer::GuestMsg reply{1, "assistant", R"(<img src="ovik-img.localhost/inline?x=1"><img src='ovik-img://localhost/big'>)"
                                              R"(<img src="ovik-img.localhost/k%2D1">)"};
    multiplayer::GuestMsg user{2, "user", R"(<img src="ovik-img.localhost/user">)"};
    multiplayer::GuestMsg generated{3, "assistant", "", std::string("gen")};
    view({reply, user, generated});
    // "user" is stored but appears only in a user's message, which grants nothing, so it gets 404.
    // "gen" is allowed through the message's own picture field, and "big" is allowed but over the
    // size limit.
    const std::vector<std::pair<std::string, unsigned>> cases{
        {"inline", 200}, {"big", 413}, {"k-1", 200}, {"user", 404}, {"gen", 200}, {"missing", 404}};
    for (const auto& [key, status] : cases) EXPECT_EQ(image(key), status) << key;
    // Listing a key among the game's pictures lifts the size limit for it, so the 413 above turns
    // into 200.
    multiplayer::host_game(*s, std::nullopt, {}, {"big"}, {});
    EXPECT_EQ(image("big"), 200u);
    auto r = call(req("GET", "/mp/image?key=gen", token));
    EXPECT_EQ(header(r, "cache-control"), "private, max-age=3600");
    EXPECT_EQ(header(r, "content-type"), "image/png");
    // The key has to be given exactly once; none and two are both refused.
    EXPECT_EQ(call(req("GET", "/mp/image", token)).status, 400u);
    EXPECT_EQ(call(req("GET", "/mp/image?key=a&key=b", token)).status, 400u);
    EXPECT_EQ(call(req("GET", "/mp/image?key=gen", "gone")).status, 401u);
}

TEST_F(MpPictures, KeysInTextStopAtEight) {
    std::string html;
    // Nine keys, p0 to p8; collection stops after eight, so the last one kept is p7.
    for (int i = 0; i < 9; ++i) html += "ovik-img.localhost/p" + std::to_string(i) + "\"";
    html += "ovik-img.localhost/a.b ovik-img.localhost/";
    auto keys = multiplayer::picture_keys_in(html);
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.back(), "p7");
}

TEST_F(MpPictures, AvatarSourcesTable) {
    {
        std::lock_guard lock(s->mu);
        s->guests.push_back({"g2", "", {"G", "", "", {}, "data:image/png;base64,AAEC"}});
        s->guests.push_back({"g3", "", {"G", "", "", {}, "data:image/gif;base64,AAEC"}});
        s->view.messages.push_back({1, "assistant", "", std::nullopt, std::nullopt, std::string("chatimg_1")});
    }
    multiplayer::host_cards(*s, Json::parse(R"([{"id":"c1"}])"));
    // A guest's own avatar works as PNG but not as GIF. A stored chatimg key needs a message that
    // names it, and a card id needs a shared card.
    const std::vector<std::pair<std::string, unsigned>> cases{
        {"g2", 200}, {"g3", 404}, {"a", 404}, {"chatimg_1", 200}, {"chatimg_2", 404}, {"c1", 200}, {"c2", 404}};
    for (const auto& [id, status] : cases) EXPECT_EQ(avatar(id), status) << id;
    auto card = call(req("GET", "/mp/avatar?id=c1", token));
    EXPECT_EQ(header(card, "content-type"), "image/webp");
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once.
    EXPECT_EQ(card.body, std::string("\x00\x01\x02", 3));
    // The card source still knows c1, but once the cards are withdrawn its avatar is no longer
    // served.
    multiplayer::host_cards(*s, std::nullopt);
    EXPECT_EQ(avatar("c1"), 404u);
}

}  // namespace
}  // namespace ovik::test
