/*
 * Drives the real binary from both ends: commands go in through bridge clients, and what comes out
 * is checked at two scripted fakes, one for Discord's REST calls and one for its gateway socket.
 * The steps build on each other, so their order matters: the stored token is needed to connect,
 * the resumed session to deliver a message, and the channel identity to post through the webhook.
 * Waits poll the gateway's recorded frames, because the program works on its own threads of
 * control and answers a command before the network has settled.
 */
#include <gtest/gtest.h>

#include "fakes/discord_gateway.hpp"
#include "fakes/discord_rest.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::fakes::GatewayStep;
using ovik::fakes::RestAnswer;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

// The real program pointed at both Discord fakes on loopback: the token is checked and
// stored, the bot connects, a close frame whose handshake the gateway never finishes makes it
// resume on a new connection, the bot window gets the channel's messages, replies go out as the
// bot (past a rate limit) and through the channel's webhook with a picture, and locking the
// vault stops the bot.
TEST(DiscordE2e, TokenConnectRelayPostAndLock) {
    const auto home = ovik::test::make_temp_dir();
    // Locals are destroyed in reverse order, so the program declared further down ends first, then
    // the fakes it talks to, and only then is its home removed.
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::fakes::DiscordRest rest;
    ovik::fakes::DiscordGateway gateway(ovik::fakes::DiscordGateway::Transport::Plain);
    // One inner list per connection. The first expects an identify (op 2) and hands out session S1
    // with the fake's own URL, so the resume stays on loopback; the second expects a resume (op
    // 6).
    gateway.script({{GatewayStep::hello(30000), GatewayStep::await_op(2), GatewayStep::ready("S1", gateway.url(), 1),
                     GatewayStep::close_frame(4000), GatewayStep::hold()},
                    {GatewayStep::hello(30000), GatewayStep::await_op(6),
                     GatewayStep::dispatch("RESUMED", nullptr, 2), GatewayStep::hold()}});
    rest.route("GET", "/users/@me", {RestAnswer::json({{"id", "900"}, {"username", "qelbot"}})});
    // Answers are used in order: the first post is told to wait 0.1 s, the retry gets b1.
    rest.route("POST", "/channels/55/messages", {RestAnswer::rate_limited(0.1), RestAnswer::json({{"id", "b1"}})});
    rest.route("POST", "/channels/55/webhooks", {RestAnswer::json({{"id", "700"}, {"token", "hooktoken"}})});
    rest.route("POST", "/webhooks/700/hooktoken", {RestAnswer::json({{"id", "w1"}})});

    ovik::test::Running app(home, {"OVIK_DISCORD_API=" + rest.base(), "OVIK_DISCORD_GATEWAY=" + gateway.url()});
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string account = (home / "data" / "vode.qel.desktop" / "ovik-account.json").string();
    const std::string keychain = "e2e-discord-" + std::to_string(::getpid());
    const std::string root = (home / "Documents" / "qel-vode" / "reader").string();
    ovik::test::start_library(*page, {account, keychain, root, "reader", "correct horse battery"});

    // Blanks and the "Bot " prefix are stripped before storing. The header checked next would
    // otherwise carry the prefix twice, and the hint shows just the last four characters.
    EXPECT_EQ(ok(page->invoke("discord_set_token", {{"token", " Bot secret-bot-token "}})),
              Json({{"hasToken", true}, {"hint", "\u2026oken"}}));
    EXPECT_EQ(rest.requests_to("/users/@me").at(0).header("Authorization"), "Bot secret-bot-token");
    EXPECT_EQ(page->invoke("settings_get", {{"key", "discord_token"}}).error,
              "the discord_token setting is not readable here");

    // Connected before the message is sent, so that the event has a window to reach.
    auto popout = BridgeClient::ipc(app.port, app.token, "popout-discord");
    EXPECT_EQ(ok(page->invoke("discord_connect", {{"channels", {"55"}}}))["state"], "connecting");
    ASSERT_TRUE(gateway.wait_for([&] { return !ovik::fakes::frames_with_op(gateway.frames(), 2).empty(); }));
    EXPECT_EQ(ovik::fakes::frames_with_op(gateway.frames(), 2).at(0)["d"]["token"], "secret-bot-token");
    ASSERT_TRUE(gateway.wait_for([&] { return !ovik::fakes::frames_with_op(gateway.frames(), 6).empty(); }));
    EXPECT_EQ(ovik::fakes::frames_with_op(gateway.frames(), 6).at(0)["d"]["session_id"], "S1");
    // An op 6 frame shows only that a resume was requested; RESUMED still has to be handled.
    // Sleeps add up to at most 2.5 s.
    for (int i = 0; i < 50 && ok(page->invoke("discord_status"))["state"] != "connected"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ok(page->invoke("discord_status"))["botName"], "qelbot");

    // Sequence 3 follows READY (1) and RESUMED (2). The mention names id 900, the bot's own from
    // /users/@me, so it is cut from the content and sets mentionsBot.
    gateway.send(Json({{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 3},
                       {"d", {{"id", "m1"}, {"channel_id", "55"}, {"author", {{"id", "4"}, {"username", "ann"}}},
                              {"content", "<@900> hello"}}}}).dump());
    const std::string frame = popout->wait_event_frame("discord://message");
    // Compared as a vector, so the order of the keys counts as well as their names.
    EXPECT_EQ(ovik::test::payload_keys(frame),
              (std::vector<std::string>{"id", "channelId", "guildId", "authorId", "authorName", "authorBot", "webhook",
                                        "system", "content", "mentionsBot", "replyTo"}))
        << frame;
    const Json message = Json::parse(frame)["payload"];
    EXPECT_EQ(message["content"], "hello");
    EXPECT_EQ(message["mentionsBot"], true);

    EXPECT_EQ(ok(page->invoke("discord_post", {{"channelId", "55"}, {"content", "hi ann"}, {"replyTo", "m1"},
                                               {"webhook", false}, {"mention", nullptr}, {"image", nullptr}})),
              "b1");
    // One command, two requests: the limited one and its retry.
    EXPECT_EQ(rest.requests_to("/channels/55/messages").size(), 2u);

    ok(page->invoke("discord_channel_identity", {{"channelId", "55"}, {"name", "Ann"}, {"avatar", nullptr}, {"key", "k1"}}));
    // An exact match, so the webhook's token must not appear in the state.
    EXPECT_EQ(ok(page->invoke("discord_identity_state")),
              Json({{"guilds", Json::object()}, {"channels", {{"55", {{"webhookId", "700"}, {"key", "k1"}}}}}}));
    EXPECT_EQ(ok(page->invoke("discord_post", {{"channelId", "55"}, {"content", "as Ann"}, {"webhook", true},
                                               {"mention", "4"}, {"image", {{"name", "pic.png"}, {"b64", "iVBORw=="}}}})),
              "w1");
    const auto hooked = rest.requests_to("/webhooks/700/hooktoken");
    ASSERT_EQ(hooked.size(), 1u);
    // A webhook is authorised by the token in its path; the bot's token must not go along.
    EXPECT_FALSE(hooked[0].header("Authorization"));
    const auto parts = ovik::fakes::multipart_parts(hooked[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].type, "image/png");
    EXPECT_EQ(Json::parse(parts[0].data)["content"], "<@4> as Ann");

    ok(page->invoke("vault_lock", {{"accountPath", account}, {"keychainAccount", keychain}, {"forget", true}}));
    // Read once, without polling: the bot must already be off when the lock command answers.
    EXPECT_EQ(ok(page->invoke("discord_status"))["state"], "off");
    EXPECT_TRUE(gateway.wait_for([&] {
        for (auto& f : gateway.frames())
            if (f.close && f.close_code) return true;
        return false;
    }));
    EXPECT_EQ(page->invoke("discord_connect", {{"channels", {"55"}}}).error, "Unlock Qel Vevu first.");
}
