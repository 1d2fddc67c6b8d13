// The bridge's state and its six commands on a real library and the fakes: the launch status,
// stop, epochs, connect (locked, without a token, running, overlapping), the token commands.
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "discord/bridge_commands.hpp"
#include "discord/status_updates.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::discord;
using fakes::GatewayStep;
using fakes::RestAnswer;
using test::BridgeRig;
using test::error_of;

// Events are counted through the whole test: one from the stop, none from the old epoch, then one
// for each of the four live updates.
TEST(DiscordBridge, LaunchStatusStopAndOldEpochs) {
    BridgeRig rig;
    // Before any connect or stop the state is an empty string, not "off". Comparing the dumped
    // text also pins the key order and that absent values appear as null instead of being left
    // out.
    EXPECT_EQ(discord_status(rig.discord).dump(),
              R"({"state":"","botId":null,"botName":null,"applicationId":null,"guilds":[],"lastError":null})");
    rig.discord.set_channels({"1", "2"});
    discord_stop(rig.discord, rig.shell);
    EXPECT_EQ(rig.shell.count("discord://status"), 1);
    EXPECT_EQ(rig.shell.events().back().second["state"], "off");
    EXPECT_FALSE(rig.discord.channel_enabled("1"));

    // An epoch other than the current one marks updates from a superseded connection. They must
    // neither change the status nor emit an event, or an old task finishing late could overwrite a
    // newer one.
    StatusUpdates stale(rig.discord, rig.shell, rig.discord.epoch() - 1);
    stale.ready({{"user", {{"id", "9"}, {"username", "x"}}}});
    stale.guild_add("1", "g");
    EXPECT_EQ(rig.shell.count("discord://status"), 1);
    EXPECT_EQ(rig.discord.status().state, "off");

    StatusUpdates live(rig.discord, rig.shell, rig.discord.epoch());
    // The display name wins over the username, so botName is "Bot X" and not "x". An empty
    // application id is reported as null.
    live.ready({{"user", {{"id", "9"}, {"username", "x"}, {"global_name", "Bot X"}}}, {"application", {{"id", ""}}}});
    live.guild_add("1", "a");
    live.guild_add("2", "b");
    // Adding guild 1 again replaces its entry and moves it to the end: [1:a, 2:b] becomes [2:b,
    // 1:a2], with no duplicate.
    live.guild_add("1", "a2");
    EXPECT_EQ(discord_status(rig.discord).dump(),
              R"({"state":"connected","botId":"9","botName":"Bot X","applicationId":null,)"
              R"("guilds":[{"id":"2","name":"b"},{"id":"1","name":"a2"}],"lastError":null})");
    EXPECT_EQ(rig.shell.count("discord://status"), 5);
}

TEST(DiscordBridge, ConnectRefusalsAndTheRunningTask) {
    BridgeRig rig;
    rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", rig.gateway.url()),
                         GatewayStep::hold()}});
    rig.discord.set_channels({"1"});
    // The vault check comes before the channel set is replaced, so the {"2"} passed here is
    // dropped and "1" stays enabled.
    rig.lib.lock_vault();
    EXPECT_EQ(error_of([&] { discord_connect(rig.discord, rig.vault(), rig.lib.db, rig.shell, rig.loop.rt, {"2"}); }),
              "Unlock Qel Vevu first.");
    EXPECT_TRUE(rig.discord.channel_enabled("1"));  // nothing changed

    // This rig is unlocked but holds no token. That refusal comes later than the vault check,
    // after the channels have been replaced, so {"2"} survives the failed call.
    BridgeRig ready;
    ready.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", ready.gateway.url()),
                           GatewayStep::hold()}});
    EXPECT_EQ(error_of([&] { discord_connect(ready.discord, ready.vault(), ready.lib.db, ready.shell, ready.loop.rt, {"2"}); }),
              "Add the bot token first.");
    EXPECT_TRUE(ready.discord.channel_enabled("2"));  // the new set stays

    ready.store_token();
    // The call returns while the handshake is still going on, hence "connecting". The change to
    // "connected" comes from the task, so the test has to wait for it.
    const auto status = discord_connect(ready.discord, ready.vault(), ready.lib.db, ready.shell, ready.loop.rt, {"3", "3"});
    EXPECT_EQ(status["state"], "connecting");
    ASSERT_TRUE(ready.gateway.wait_for([&] { return ready.discord.status().state == "connected"; }));
    const int events = ready.shell.count("discord://status");
    // With a task already running, connect only swaps the channel set, {"3"} for {"4"}, and
    // returns the current status. It starts no second task, which would show up as a second
    // accepted connection.
    const auto again = discord_connect(ready.discord, ready.vault(), ready.lib.db, ready.shell, ready.loop.rt, {"4"});
    EXPECT_EQ(again["state"], "connected");
    EXPECT_EQ(ready.shell.count("discord://status"), events);  // no event
    EXPECT_TRUE(ready.discord.channel_enabled("4"));
    EXPECT_FALSE(ready.discord.channel_enabled("3"));
    EXPECT_EQ(ready.gateway.accepted(), 1);  // one task

    discord_disconnect(ready.discord, ready.shell);
    EXPECT_FALSE(ready.discord.channel_enabled("4"));
    // Disconnect only asks the task to stop. The task has really finished once the runtime has
    // nothing pending.
    EXPECT_TRUE(ready.gateway.wait_for([&] { return ready.loop.rt.pending() == 0; }));
}

// No gateway task is spawned here: start itself raises the previous signal and moves the epoch on
// by one. The first task would therefore be told to stop, and updates carrying e1 would count as
// old.
TEST(DiscordBridge, OverlappingStartsLeaveOneLiveTask) {
    BridgeRig rig;
    rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", rig.gateway.url()),
                         GatewayStep::hold()}});
    auto first = std::make_shared<StopSignal>();
    auto second = std::make_shared<StopSignal>();
    const auto [e1, s1] = rig.discord.start(first);
    const auto [e2, s2] = rig.discord.start(second);
    EXPECT_TRUE(first->raised());
    EXPECT_FALSE(second->raised());
    EXPECT_EQ(e2, e1 + 1);
}

TEST(DiscordBridge, SetAndClearTheToken) {
    BridgeRig rig;
    rig.rest.route("GET", "/users/@me", {RestAnswer::json({{"id", "900"}})});
    auto set = [&](std::string pasted) {
        return rig.run(discord_set_token(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, rig.shell,
                                         std::move(pasted)));
    };
    // Outer spaces and every repeated "Bot " prefix are removed before use, so "  Bot Bot abcdef "
    // becomes "abcdef". The hint shows only the last four characters.
    EXPECT_EQ(set("  Bot Bot abcdef ").dump(), R"({"hasToken":true,"hint":"…cdef"})");
    EXPECT_EQ(storage::settings_read(rig.lib.db, rig.vault(), kTokenKey), "abcdef");
    // The token is checked with a real request in its cleaned form, so the header has exactly one
    // "Bot " prefix.
    EXPECT_EQ(rig.rest.requests_to("/users/@me").at(0).header("Authorization"), "Bot abcdef");
    EXPECT_EQ(rig.shell.count("discord://status"), 1);  // a running connection would have stopped

    // Once the prefix is removed nothing is left, so this counts as an empty paste.
    EXPECT_EQ(rig.failure(discord_set_token(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, rig.shell,
                                            "Bot ")),
              "Paste the bot token first.");
    // The token goes into a header, where a line break would begin another header line. The
    // request count is taken first to show that such a token never reaches the network.
    const std::size_t checks = rig.rest.requests().size();
    EXPECT_EQ(rig.failure(discord_set_token(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, rig.shell,
                                            "abc\r\nX-Injected: 1")),
              kTokenRejectedText);
    EXPECT_EQ(rig.rest.requests().size(), checks);  // refused before any request

    // The same path now answers 401. The check runs before the write, so a refused token leaves
    // the earlier one in place.
    rig.rest.route("GET", "/users/@me", {RestAnswer::json({{"message", "401: Unauthorized"}}, 401)});
    EXPECT_EQ(rig.failure(discord_set_token(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, rig.shell,
                                            "other")),
              kTokenRejectedText);
    EXPECT_EQ(storage::settings_read(rig.lib.db, rig.vault(), kTokenKey), "abcdef");  // not stored

    // An identity is stored first to show that clearing the token removes it as well. Clearing
    // takes no vault, so it needs no key.
    storage::settings_write(rig.lib.db, rig.vault(), kIdentityKey, "{}");
    discord_clear_token(rig.discord, rig.shell, rig.lib.db);
    EXPECT_EQ(discord_token_info_cmd(rig.vault(), rig.lib.db).dump(), R"({"hasToken":false,"hint":""})");
    EXPECT_FALSE(storage::settings_read(rig.lib.db, rig.vault(), kIdentityKey));

    // A token is stored again so that the error can only come from the lock. A locked vault throws
    // here; it is not reported as "no token".
    rig.store_token();
    rig.lib.lock_vault();
    EXPECT_EQ(error_of([&] { discord_token_info_cmd(rig.vault(), rig.lib.db); }), "vault is locked");
}
