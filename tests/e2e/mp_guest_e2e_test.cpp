// A real program joins the table another real program hosts, through its own guest commands:
// directly over pinned TLS, and through the loopback relay's tunnel.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

// One running program with a home of its own and a bridge client as its page. The member order
// matters: home must exist before app starts in it and page needs app's port and token.
// Destruction runs backwards, so the client goes first, then the program, and the folder is
// removed last.
struct Program {
    explicit Program(std::vector<std::string> env = {}) : app(home, std::move(env)) {}
    std::filesystem::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app;
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
};

// The host's user lets the first waiting guest in.
void admit(Program& host) {
    std::string offer;
    // Polls up to 500 times with 20 ms between looks, at least ten seconds in all. The join must
    // already be under way on the other program, sent without waiting for its reply, since that
    // reply depends on the answer given here.
    for (int i = 0; i < 500 && offer.empty(); ++i) {
        const Json now = ok(host.page->invoke("mp_status"));
        if (!now["pending"].empty()) offer = now["pending"][0]["id"];
        else std::this_thread::sleep_for(20ms);
    }
    // A failed ASSERT returns from this helper only, not from the test that called it; the test
    // goes on to wait for its join reply.
    ASSERT_FALSE(offer.empty());
    ok(host.page->invoke("mp_answer", {{"id", offer}, {"allow", true}, {"seat", nullptr}}));
}

// The guest's states until one with `state`.
Json wait_state(Program& guest, const std::string& state) {
    // States that come earlier are dropped, up to 20 of them, so callers must ask for states in
    // the order they happen.
    for (int i = 0; i < 20; ++i) {
        Json s = guest.page->wait_event("mp-guest://state", 15s);
        if (s["state"] == state) return s;
    }
    // Null stands for a state that never came. Indexing it with "addr" gives null again, so a
    // caller's comparison fails instead of throwing.
    return nullptr;
}

// Waits for a view with exactly this many messages and skips the others. The event carries the
// view as a JSON string, hence the second parse, and the parsed document has a "view" object of
// its own that holds the messages.
Json wait_view(Program& guest, std::size_t messages) {
    for (int i = 0; i < 20; ++i) {
        Json v = guest.page->wait_event("mp-guest://view", 15s);
        Json view = Json::parse(v["view"].get<std::string>());
        if (view["view"]["messages"].size() == messages) return view;
    }
    return nullptr;
}

// A message as the host's page publishes it: message(2, "Welcome") has the text Welcome and the
// html <p>Welcome</p>.
Json message(int idx, const std::string& text) {
    return {{"idx", idx}, {"role", "assistant"}, {"html", "<p>" + text + "</p>"}, {"text", text}};
}

TEST(MpGuestE2E, JoinsPlaysAndIsKickedDirectly) {
    Program a, b;
    // Port 0 lets the system pick a free port; the real one is read from the reply.
    const Json st = ok(a.page->invoke("mp_start", {{"port", 0}, {"guests", Json::array()}, {"invites", Json::array()}}, 30s));
    const std::string addr = "127.0.0.1:" + std::to_string(st["port"].get<int>());
    const std::string fp = st["fingerprint"];
    const Json invite = ok(a.page->invoke("mp_invite", {{"hours", 1}}));
    const Json persona{{"name", "Bo"}, {"appearance", ""}, {"personality", ""}, {"dialogue", Json::array()}, {"avatar", ""}};

    // A well-formed but wrong fingerprint ends the join with "pin", with no answer from the host.
    // The same invite secret is used again below and still works, so this attempt hasn't spent it.
    auto wrong = b.page->invoke("mp_guest_join", {{"addrs", {addr}}, {"fp", std::string(64, 'a')}, {"secret", invite["secret"]}, {"persona", persona}}, 20s);
    EXPECT_EQ(wrong.error, "pin");

    // Sent without waiting: the reply comes only after the host has answered, and admit runs on
    // this same thread. A plain invoke here would block until it timed out.
    const auto pending = b.page->send_invoke("mp_guest_join", {{"addrs", {addr}}, {"fp", fp}, {"secret", invite["secret"]}, {"persona", persona}});
    admit(a);
    const Json joined = ok(b.page->wait_reply(pending, 20s));
    EXPECT_EQ(joined["addr"], addr);
    const std::string token = joined["token"], player = joined["player"];

    ok(b.page->invoke("mp_guest_connect", {{"session", {{"addrs", {addr}}, {"fp", fp}, {"token", token}}}}));
    EXPECT_EQ(wait_state(b, "online")["addr"], addr);

    // A first view, then one the host sends as a delta: the guest's page sees it whole.
    ok(a.page->invoke("mp_publish", {{"vode", {{"open", true}, {"title", "Inn"}, {"busy", false}, {"streaming", ""},
                                               {"messages", Json::array({message(1, "Hi")})}}}}));
    ASSERT_NE(wait_view(b, 1), nullptr);
    ok(a.page->invoke("mp_publish", {{"vode", {{"open", true}, {"title", "Inn"}, {"busy", false}, {"streaming", ""},
                                               {"messages", Json::array({message(1, "Hi"), message(2, "Welcome")})}}}}));
    // The host published both messages in full; the guest's page must again get a complete view,
    // with the first message still at index 0.
    const Json whole = wait_view(b, 2);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole["view"]["messages"][1]["html"], "<p>Welcome</p>");
    // "msgs" is the key of the delta form, so it must not show up in what the page receives.
    EXPECT_FALSE(whole.contains("msgs"));

    // The guest's id is listed under "open" before any turn is sent, and the texting limits are
    // set before the text below.
    ok(a.page->invoke("mp_table", {{"table", {{"players", Json::array()}, {"order", Json::array()}, {"open", {player}},
                                              {"texting", {{"per_hour", 10}, {"max_len", 500}}}}},
                                   {"release", nullptr}}));
    const Json seat{{"fp", fp}, {"token", token}};
    Json turn_args = seat;
    turn_args.update({{"text", "I sit down"}, {"pass", false}, {"id", "t1"}});
    ok(b.page->invoke("mp_guest_turn", turn_args, 20s));
    const Json turn = a.page->wait_event("mp://turn");
    EXPECT_EQ(turn["player"], player);
    EXPECT_EQ(turn["text"], "I sit down");

    Json text_args = seat;
    text_args.update({{"who", "Mia"}, {"thread", Json::array({{{"from", "user"}, {"text", "hi?"}}})}});
    // Like the join, this reply waits for the other side: the host's page must first see the text
    // and answer it, using the id from the event.
    const auto texting = b.page->send_invoke("mp_guest_text", text_args);
    const Json text = a.page->wait_event("mp://text", 20s);
    ok(a.page->invoke("mp_text_done", {{"id", text["id"]}, {"text", "hey!"}}));
    EXPECT_EQ(ok(b.page->wait_reply(texting, 20s)), "hey!");

    ok(a.page->invoke("mp_kick", {{"id", player}}));
    EXPECT_NE(wait_state(b, "gone"), nullptr);
    // After a kick the last state is kept, so a page that asks later still learns that its place
    // is gone. Leaving, in the next test, clears it to null.
    EXPECT_EQ(ok(b.page->invoke("mp_guest_last"))["state"], (Json{{"state", "gone"}}));
}

TEST(MpGuestE2E, JoinsStreamsAndLeavesThroughTheRelay) {
    // Declared before both programs, so it is destroyed after them and stays up while they shut
    // down.
    ovik::fakes::FakeRelay relay;
    Program a({"QEL_RELAY_URL=" + relay.base()}), b({"QEL_RELAY_URL=" + relay.base()});
    const Json st = ok(a.page->invoke("mp_start", {{"port", 0}, {"guests", Json::array()}, {"invites", Json::array()},
                                                   {"relay", {{"token", "access-token"}, {"key", "room-key-0123456789"}}}},
                                      40s));
    const std::string addr = st["relay"]["addr"];
    // rfind with position 0 can match only at the start, so this is a prefix test; the port after
    // it varies.
    ASSERT_EQ(addr.rfind("ws://127.0.0.1:", 0), 0u) << addr;
    const std::string fp = st["fingerprint"];
    const Json invite = ok(a.page->invoke("mp_invite", {{"hours", 1}}));
    // The persona has only a name here; the other fields of the direct test may be left out.
    const auto pending = b.page->send_invoke("mp_guest_join", {{"addrs", {addr}}, {"fp", fp}, {"secret", invite["secret"]},
                                                               {"persona", {{"name", "Cy"}}}});
    admit(a);
    const Json joined = ok(b.page->wait_reply(pending, 30s));
    EXPECT_EQ(joined["addr"], addr);  // the invite's form, not the tunnel's
    const std::string token = joined["token"];

    ok(b.page->invoke("mp_guest_connect", {{"session", {{"addrs", {addr}}, {"fp", fp}, {"token", token}}}}));
    EXPECT_EQ(wait_state(b, "online")["addr"], addr);
    ok(a.page->invoke("mp_publish", {{"vode", {{"open", true}, {"title", "Inn"}, {"busy", false}, {"streaming", ""},
                                               {"messages", Json::array({message(1, "Far away")})}}}}));
    ASSERT_NE(wait_view(b, 1), nullptr);

    EXPECT_EQ(ok(b.page->invoke("mp_guest_leave", {{"session", {{"addrs", {addr}}, {"fp", fp}, {"token", token}}}}, 30s)), nullptr);
    EXPECT_EQ(ok(b.page->invoke("mp_guest_last")), nullptr);
    // The host may notice the departure a little after the guest's reply, so this polls for about
    // six seconds before the final check.
    for (int i = 0; i < 300 && !ok(a.page->invoke("mp_status"))["guests"].empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ok(a.page->invoke("mp_status"))["guests"].empty());
    const auto joins = relay.join_targets();
    // Without this an empty list would pass the loop below without comparing anything.
    ASSERT_FALSE(joins.empty());
    for (const auto& j : joins) EXPECT_EQ(j, joins[0]);  // one client id for the program
}

}  // namespace
