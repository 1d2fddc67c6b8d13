/*
 * Sends persona and leave requests through the table's routes, calls the host's invite, revoke and
 * kick operations directly, and checks both the answers and the host state behind them. Requests
 * carry the bearer token that `seat` returns, so a guest's token stands for the guest. Routes run
 * on the runtime's threads, which is why the state they leave is read under `s->mu`. Events are
 * read back from the recording shell, where their order and number count as much as their names.
 */
#include "mp_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::test {
namespace {

class MpLeave : public MpTable {};

TEST_F(MpLeave, PersonaRouteTable) {
    const std::string a = seat("a", "Old");
    struct Case {
        std::string body;
        unsigned status;
        std::string word;  // "" for a plain-text refusal or success
    };
    // The rows run in order against one guest, so each accepted body replaces the persona before
    // it. A wrong shape gives 422 with no word checked; a well-formed persona that breaks a rule
    // gives 400 and the word for it.
    const std::vector<Case> cases{
        {R"({"name":"  Ana\u0007 ","extra":1})", 200, ""},
        {R"(["Bo"])", 200, ""},
        {R"({"name":" \u0001 "})", 400, "persona"},
        {R"({"name":"Cy","avatar":"data:image/gif;base64,AAEC"})", 400, "avatar"},
        {R"({"name":"Cy","appearance":null})", 422, ""},
        {R"({"appearance":"x"})", 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call(req("POST", "/mp/persona", a, c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.word.empty()) {
            EXPECT_EQ(word(r), c.word);
        }
    }
    EXPECT_EQ(call(req("POST", "/mp/persona", "gone", R"({"name":"x"})")).status, 401u);
    std::lock_guard lock(s->mu);
    // The second row was the last one accepted, so its name stands: the four refused bodies after
    // it changed nothing.
    EXPECT_EQ(s->guests[0].persona.name, "Bo");
}

TEST_F(MpLeave, LeavingTakesEverythingOfTheGuest) {
    const std::string a = seat("a");
    seat("b");
    open_gate({"a", "b"});
    multiplayer::typing_set(s, "a", "story");
    {
        std::lock_guard lock(s->mu);
        s->builders = {"a", "b"};
    }
    auto r = call(req("POST", "/mp/leave", a, "", false));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body(r), (Json{{"ok", true}}));
    {
        std::lock_guard lock(s->mu);
        EXPECT_EQ(s->guests.size(), 1u);
        EXPECT_EQ(s->open, (std::set<std::string>{"b"}));
        EXPECT_EQ(s->builders, (std::set<std::string>{"b"}));
        EXPECT_TRUE(s->typing.empty());
    }
    auto ev = shell.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].first, "mp://typing");
    EXPECT_EQ(ev.back().first, "mp://changed");
    // The token went with the guest, so leaving twice is refused as unknown.
    EXPECT_EQ(call(req("POST", "/mp/leave", a, "", false)).status, 401u);
    const int changed = events("mp://changed");
    // Kicking an id that has no seat still announces one change.
    multiplayer::host_kick(*s, "nobody");
    EXPECT_EQ(events("mp://changed"), changed + 1);
}

TEST_F(MpLeave, InvitesAndRevokes) {
    const Json inv = multiplayer::host_invite(*s, 3);
    EXPECT_EQ(inv.dump().find("{\"expires\":"), 0u);
    // Three hours are 3 * 3600 = 10800 seconds; equality is exact because the clock moves only by
    // hand.
    EXPECT_EQ(inv["expires"], clock_secs() + 10800);
    EXPECT_EQ(inv["id"].get<std::string>().size(), 12u);
    {
        std::lock_guard lock(s->mu);
        ASSERT_EQ(s->invites.size(), 1u);
        EXPECT_EQ(s->invites[0].hash, multiplayer::secret_hash(inv["secret"].get<std::string>()));
    }
    const int changed = events("mp://changed");
    multiplayer::host_revoke(*s, "unknown");
    EXPECT_EQ(events("mp://changed"), changed + 1);
    multiplayer::host_revoke(*s, inv["id"]);
    EXPECT_TRUE(s->invites.empty());
}

}  // namespace
}  // namespace ovik::test
