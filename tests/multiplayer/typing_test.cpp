/*
 * Checks the marks that show who is typing and where. A mark is set by the guest route or by a
 * direct call, renewed by setting it again, and removed by a clear, a sweep or its timer. Most
 * tests move a fake clock and sweep by hand; the last one lets a real timer run. An event goes out
 * when the shown marks change, not when one is merely renewed.
 */
#include "mp_fixture.hpp"

namespace ovik::test {
namespace {

class MpTyping : public MpTable {
protected:
    unsigned post(const std::string& token, const std::string& b) { return call(req("POST", "/mp/typing", token, b)).status; }
};

TEST_F(MpTyping, PlaceRuleTable) {
    // Only the exact word "talk" means talk; "Talk" or a missing place falls back to story.
    // Without typing there is no place at all.
    const std::vector<std::tuple<bool, std::optional<std::string>, std::optional<std::string>>> cases{
        {true, "talk", "talk"}, {true, "Talk", "story"}, {true, "story", "story"}, {true, "", "story"},
        {true, std::nullopt, "story"}, {false, "talk", std::nullopt}};
    for (const auto& [typing, place, expect] : cases) EXPECT_EQ(multiplayer::typing_place(typing, place), expect);
}

TEST_F(MpTyping, RefreshIsSilentAndMarksExpireOnTheClock) {
    const std::string a = seat("a");
    EXPECT_EQ(post(a, R"({"typing":false})"), 204u);
    // Clearing a mark that was not set is accepted but announces nothing.
    EXPECT_EQ(events("mp://typing"), 0);
    EXPECT_EQ(post(a, R"({"typing":true,"place":"talk"})"), 204u);
    clock.advance(5s);
    EXPECT_EQ(post(a, R"({"typing":true,"place":"talk"})"), 204u);
    EXPECT_EQ(events("mp://typing"), 1);
    clock.advance(3s);
    multiplayer::typing_set(s, "host", "story");
    EXPECT_EQ(last("mp://typing"), (Json{{"a", "talk"}, {"host", "story"}}));
    clock.advance(3s);  // 11 s after a's first set, 6 s after its refresh
    multiplayer::typing_sweep(*s);
    EXPECT_EQ(s->typing.size(), 2u);
    // Now at 15 s: a's mark is 10 s past its refresh and goes, while the host's, set at 8 s, is 7
    // s old and stays until the sweep at 18 s.
    clock.advance(4s);
    multiplayer::typing_sweep(*s);
    EXPECT_EQ(last("mp://typing"), (Json{{"host", "story"}}));
    clock.advance(3s);
    multiplayer::typing_sweep(*s);
    EXPECT_EQ(last("mp://typing"), Json::object());
    EXPECT_EQ(post("gone", R"({"typing":true})"), 401u);
}

TEST_F(MpTyping, OneTimerPerPlayerWhateverTheRate) {
    const std::string a = seat("a");
    // Set and clear alternate, so a timer left behind by each set would pile up to 100.
    for (int i = 0; i < 200; ++i) {
        multiplayer::typing_set(s, "a", i % 2 ? std::optional<std::string>("talk") : std::nullopt);
        std::lock_guard lock(s->mu);
        ASSERT_LE(s->typing_timers.size(), 1u);
    }
    EXPECT_LE(rt.pending(), 2u);
}

TEST_F(MpTyping, TimerClearsAnUnrefreshedMark) {
    timeouts.typing_ttl = 50ms;
    reset();
    pictures = {};
    // The real clock here: the timer runs on the runtime.
    multiplayer::HostEnv env = s->env();
    env.clock = nullptr;
    s = std::make_shared<multiplayer::HostState>(env, std::vector<multiplayer::Guest>{}, std::vector<multiplayer::Invite>{}, 7);
    multiplayer::typing_set(s, "host", "talk");
    // The timer clears the mark on the runtime, so the test polls and reads the marks under the
    // lock.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(s->mu);
        return s->typing.empty();
    }));
    EXPECT_EQ(last("mp://typing"), Json::object());
}

}  // namespace
}  // namespace ovik::test
