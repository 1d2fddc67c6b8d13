// Identities and posts on a real library and the REST fake: webhooks created, patched and
// re-created, two channels at once, the identity state while locked, nicknames, and the posting
// edge cases (lengths, pictures, mentions, a stale webhook, a rate-limited post, typing).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge_support.hpp"
#include "core/base64.hpp"
#include "discord/identity_commands.hpp"
#include "discord/identity_store.hpp"
#include "discord/post.hpp"

using namespace ovik;
using namespace ovik::discord;
using fakes::RestAnswer;
using nlohmann::json;
using test::BridgeRig;

namespace {

// Adds a stored token and short forms of the identity and post commands. The coroutines get
// references into the rig, so it must outlive them.
struct IdentityRig : BridgeRig {
    IdentityRig() { store_token("tok"); }

    core::Task<void> channel_identity(std::string channel, std::string key, std::optional<std::string> avatar = {}) {
        return discord_channel_identity(loop.rt, loop.http, discord, vault(), lib.db, std::move(channel), "Ann",
                                        std::move(avatar), std::move(key));
    }
    IdentityStore store() { return discord_identity_load(vault(), lib.db); }

    // Posts reply to "m0" unless a test says otherwise, which is why the bodies sent as the bot
    // carry a message reference.
    core::Task<std::string> post(std::string channel, std::string content, bool webhook = false,
                                 std::optional<std::string> mention = {}, std::optional<PostImage> image = {},
                                 std::optional<std::string> reply_to = std::string("m0")) {
        return discord_post(loop.rt, loop.http, discord, vault(), lib.db, std::move(channel), std::move(content),
                            std::move(reply_to), webhook, std::move(mention), std::move(image));
    }
};

// The size counts decoded bytes. The base64 text is about a third longer, so a limit applied to
// the text would refuse the largest allowed picture.
std::string b64_of_size(std::size_t n) {
    std::vector<std::uint8_t> bytes(n, 0x42);
    return core::base64_encode(bytes);
}

}  // namespace

TEST(DiscordIdentity, WebhookCreatedPatchedAndRecreated) {
    IdentityRig rig;
    // The fake gives its answers in order: the first creation returns webhook 700, the second 701.
    rig.rest.route("POST", "/channels/55/webhooks",
                   {RestAnswer::json({{"id", "700"}, {"token", "wtok"}}), RestAnswer::json({{"id", "701"}, {"token", "wtok2"}})});
    // Nothing is stored for channel 55 yet, so the webhook is created with the bot's token. With
    // no picture given, the avatar is sent as null.
    rig.run(rig.channel_identity("55", "k1"));
    EXPECT_EQ(rig.rest.requests_to("/channels/55/webhooks").at(0).body, R"({"avatar":null,"name":"Ann"})");
    EXPECT_EQ(rig.rest.requests_to("/channels/55/webhooks").at(0).header("Authorization"), "Bot tok");

    // The first PATCH succeeds and updates the stored key. The second finds the webhook gone.
    rig.rest.route("PATCH", "/webhooks/700/wtok", {RestAnswer::json({{"id", "700"}}), RestAnswer::json({}, 404)});
    rig.run(rig.channel_identity("55", "k2", "data:image/png;base64,AA=="));
    const auto patch = rig.rest.requests_to("/webhooks/700/wtok").at(0);
    EXPECT_FALSE(patch.header("Authorization"));  // the webhook's own token is in the path
    EXPECT_EQ(rig.store().webhooks.at("55").key, "k2");

    rig.run(rig.channel_identity("55", "k3"));  // the PATCH answers 404: a new webhook
    EXPECT_EQ(rig.store().webhooks.at("55").id, "701");
    // The state gives the webhook's id and key but leaves out its token.
    EXPECT_EQ(discord_identity_state(rig.vault(), rig.lib.db).dump(),
              R"({"guilds":{},"channels":{"55":{"webhookId":"701","key":"k3"}}})");

    // An answer without a token is a failure, because later calls to the webhook need the token in
    // their path.
    rig.rest.route("POST", "/channels/56/webhooks", {RestAnswer::json({{"id", "702"}})});
    EXPECT_EQ(rig.failure(rig.channel_identity("56", "k")), "Discord did not hand back the new webhook.");
    rig.rest.route("POST", "/channels/57/webhooks", {RestAnswer::json({{"message", "no"}}, 403)});
    EXPECT_TRUE(rig.failure(rig.channel_identity("57", "k")).starts_with("The bot needs the Manage Webhooks"));
    // A letter, an empty id and 21 digits are all refused.
    for (const char* bad : {"12a", "", "123456789012345678901"})
        EXPECT_EQ(rig.failure(rig.channel_identity(bad, "k")), "That is not a Discord id.") << bad;
    // None of the failed calls left an entry behind, so channel 55 is still the only one.
    EXPECT_EQ(rig.store().webhooks.size(), 1u);
}

// The first answer is held back for 150 ms, so the second channel can be saved while the first is
// still waiting. Saving a copy of the store read before the request would then lose channel 2.
TEST(DiscordIdentity, TwoChannelsAtOnceAreBothStored) {
    IdentityRig rig;
    rig.rest.route("POST", "/channels/1/webhooks", {RestAnswer::json({{"id", "11"}, {"token", "a"}}).after(std::chrono::milliseconds(150))});
    rig.rest.route("POST", "/channels/2/webhooks", {RestAnswer::json({{"id", "22"}, {"token", "b"}})});
    // Both coroutines are spawned before either result is awaited. Using run would finish the
    // first before the second began.
    auto a = boost::asio::co_spawn(rig.loop.rt.io_executor(), rig.channel_identity("1", "ka"), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rig.loop.rt.io_executor(), rig.channel_identity("2", "kb"), boost::asio::use_future);
    a.get();
    b.get();
    const auto store = rig.store();
    EXPECT_EQ(store.webhooks.size(), 2u);
}

TEST(DiscordIdentity, ServerNicknameAndStateWhileLocked) {
    IdentityRig rig;
    rig.rest.route("PATCH", "/guilds/10/members/@me", {RestAnswer::json({}), RestAnswer::json({{"message", "x"}}, 403)});
    rig.run(discord_server_identity(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, "10", "Ann",
                                    std::nullopt, "kn"));
    // Without a picture the avatar field is left out here, whereas a new webhook sends it as null.
    EXPECT_EQ(rig.rest.requests_to("/guilds/10/members/@me").at(0).body, R"({"nick":"Ann"})");
    EXPECT_EQ(rig.store().guilds.at("10"), "kn");
    EXPECT_EQ(rig.failure(discord_server_identity(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, "10",
                                                  "B", std::string("data:x"), "k2")),
              "The bot needs the Change Nickname permission in this server. Open the invite link again to add it.");
    // The key is written only after Discord accepts the change, so the refused "k2" leaves "kn" in
    // place.
    EXPECT_EQ(rig.store().guilds.at("10"), "kn");

    // Stored text that cannot be parsed is read as an empty state and does not raise an error.
    storage::settings_write(rig.lib.db, rig.vault(), kIdentityKey, "not json");
    EXPECT_EQ(discord_identity_state(rig.vault(), rig.lib.db).dump(), R"({"guilds":{},"channels":{}})");
    // While locked the call also returns the empty state, whereas the token info command throws.
    rig.lib.lock_vault();
    EXPECT_EQ(discord_identity_state(rig.vault(), rig.lib.db).dump(), R"({"guilds":{},"channels":{}})");
}

TEST(DiscordIdentity, ChannelsWithRights) {
    IdentityRig rig;
    rig.rest.route("GET", "/users/@me", {RestAnswer::json({{"id", "900"}})});
    // The entry without an id is skipped, and the remaining server is still listed.
    rig.rest.route("GET", "/users/@me/guilds",
                   {RestAnswer::json(json::array({{{"id", "10"}, {"name", "Home"}}, {{"name", "no id"}}}))});
    // The role has the same id as the server, which in Discord marks the role everyone holds. Its
    // permissions therefore count although the member's own role list is empty.
    rig.rest.route("GET", "/guilds/10", {RestAnswer::json({{"owner_id", "1"}, {"roles", {{{"id", "10"}, {"permissions", "67111936"}}}}})});
    rig.rest.route("GET", "/guilds/10/members/900", {RestAnswer::json({{"roles", json::array()}})});
    // The first listing gets the channels. The second gets a 403, which fails the whole call with
    // the permission text.
    rig.rest.route("GET", "/guilds/10/channels",
                   {RestAnswer::json(json::array({{{"id", "55"}, {"type", 0}, {"name", "general"}}})),
                    RestAnswer::json({{"message", "x"}}, 403)});
    auto list = [&] { return discord_channels(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db); };
    EXPECT_EQ(rig.run(list()).dump(),
              R"([{"id":"10","name":"Home","canNick":true,"channels":[{"id":"55","name":"general","canSend":true,"canWebhook":false}]}])");
    EXPECT_EQ(rig.failure(list()), "The bot is missing a permission it needs in that channel.");

    // Ids from an answer end up in the paths of further requests, so they are checked like ids
    // from the user. A malformed id fails the listing, while a missing one is only skipped.
    rig.rest.route("GET", "/users/@me/guilds", {RestAnswer::json(json::array({{{"id", "../../x"}}}))});
    EXPECT_EQ(rig.failure(list()), "That is not a Discord id.");
}

// The id is checked before the enabled set: "5x" is not enabled either, yet its error is about the
// id. The calls are stored as functions so that each post is built only when its row runs.
TEST(DiscordPost, EdgeCases) {
    IdentityRig rig;
    rig.discord.set_channels({"55", "66"});
    rig.rest.route("POST", "/channels/55/messages", {RestAnswer::json({{"id", "m1"}})});
    const std::string full(2000, 'x');
    struct Case {
        const char* what;
        std::function<core::Task<std::string>()> call;
        std::string failure;
    } cases[] = {
        {"not enabled", [&] { return rig.post("77", "hi"); }, "That channel is not enabled for the bot."},
        {"not an id", [&] { return rig.post("5x", "hi"); }, "That is not a Discord id."},
        {"blank", [&] { return rig.post("55", " \n\t "); }, "A Discord message must be between 1 and 2000 characters."},
        {"too long", [&] { return rig.post("55", full + "x"); }, "A Discord message must be between 1 and 2000 characters."},
        {"unpadded picture", [&] { return rig.post("55", "hi", false, {}, PostImage{"a.png", "QUJD", false}); }, "<no error>"},
        {"unreadable picture", [&] { return rig.post("55", "hi", false, {}, PostImage{"a.png", "QUI", false}); },
         "That picture could not be read."},
        {"too large", [&] { return rig.post("55", "hi", false, {}, PostImage{"a.png", b64_of_size(kMaxPicture + 1), false}); },
         "That picture is too large to send to Discord."},
        {"largest picture", [&] { return rig.post("55", "hi", false, {}, PostImage{"a.png", b64_of_size(kMaxPicture), false}); },
         "<no error>"},
        {"exactly 2000", [&] { return rig.post("55", full); }, "<no error>"},
    };
    for (auto& c : cases) EXPECT_EQ(rig.failure(c.call()), c.failure) << c.what;

    // The last row posts the 2000 characters, so the newest request is that one; a row added after
    // it would change what is compared here.
    const auto bot = rig.rest.requests_to("/channels/55/messages").back();
    // The empty parse list keeps mentions in the text from notifying anyone, and replied_user does
    // the same for the author of the message replied to. With fail_if_not_exists false, the post
    // goes out even if that message is gone.
    EXPECT_EQ(json::parse(bot.body),
              json({{"content", full},
                    {"allowed_mentions", {{"parse", json::array()}, {"replied_user", false}}},
                    {"message_reference", {{"message_id", "m0"}, {"fail_if_not_exists", false}}}}));

    // Without a stored webhook, a webhook post goes as the bot, without the mention.
    EXPECT_EQ(rig.run(rig.post("55", "hey", true, std::string("123"))), "m1");
    EXPECT_EQ(json::parse(rig.rest.requests_to("/channels/55/messages").back().body)["content"], "hey");
}

TEST(DiscordPost, TheConnectionsTokenWhileItLastsThenTheStoredOne) {
    IdentityRig rig;
    rig.rest.route("POST", "/channels/55/messages", {RestAnswer::json({{"id", "m1"}})});
    // Posts once and returns the header that went with it, so each step below shows which token is
    // in use at that moment.
    auto authorization = [&] {
        EXPECT_EQ(rig.run(rig.post("55", "hi")), "m1");
        return rig.rest.requests_to("/channels/55/messages").back().header("Authorization").value_or("<none>");
    };
    rig.discord.set_channels({"55"});
    EXPECT_EQ(authorization(), "Bot tok");  // no connection yet: the stored token
    // The token given to start belongs to that connection and takes precedence over the stored one
    // while it lasts.
    const auto [first, s1] = rig.discord.start(std::make_shared<StopSignal>(), std::string("conn-1"));
    EXPECT_EQ(authorization(), "Bot conn-1");
    rig.discord.task_ended(first + 1);  // a superseded task's end changes nothing
    EXPECT_EQ(authorization(), "Bot conn-1");
    // The current task's end drops the connection's token but leaves the channels enabled, since
    // the next post still goes through.
    rig.discord.task_ended(first);
    EXPECT_EQ(authorization(), "Bot tok");
    rig.discord.start(std::make_shared<StopSignal>(), std::string("conn-2"));
    EXPECT_EQ(authorization(), "Bot conn-2");
    rig.discord.stop();
    // The channel is enabled again after the stop, so that the post is not refused before a token
    // is chosen.
    rig.discord.set_channels({"55"});
    EXPECT_EQ(authorization(), "Bot tok");
}

TEST(DiscordPost, WebhookPostsPicturesAndAStaleWebhook) {
    IdentityRig rig;
    rig.discord.set_channels({"55"});
    // Saving the webhook directly avoids a creation request, so the counts below cover posts only.
    IdentityStore store;
    store.webhooks["55"] = Hook{"700", "wtok", "k"};
    discord_identity_save(rig.vault(), rig.lib.db, store);
    // The answers are used in order: a rate limit, two successes, then a 404 for the webhook that
    // is gone.
    rig.rest.route("POST", "/webhooks/700/wtok",
                   {RestAnswer::rate_limited(0.05), RestAnswer::json({{"id", "w1"}}), RestAnswer::json({{"id", "w1"}}),
                    RestAnswer::json({{"message", "Unknown Webhook"}}, 404)});
    rig.rest.route("POST", "/channels/55/messages", {RestAnswer::json({{"id", "b1"}})});

    // The call takes two answers: it waits out the 429, sends again and returns the id from the
    // second.
    EXPECT_EQ(rig.run(rig.post("55", "hi", true, std::string("123"), PostImage{"Cat pic.JPEG", "QUJD", false})), "w1");
    const auto sent = rig.rest.requests_to("/webhooks/700/wtok");
    ASSERT_EQ(sent.size(), 2u);  // one 429 waited out
    // Discord returns the created message only with wait=true, and the returned id is read from
    // it.
    EXPECT_EQ(sent[1].query, "wait=true");
    // The repeated request must carry the whole body again: the JSON first, then the picture.
    const auto parts = fakes::multipart_parts(sent[1]);
    ASSERT_EQ(parts.size(), 2u);
    // The mention is put before the text, and 123 is the only user allowed to be notified. The
    // file name loses its space and its ending becomes "jpg", and the embed must refer to the same
    // name as the attachment.
    EXPECT_EQ(json::parse(parts[0].data),
              json({{"content", "<@123> hi"},
                    {"allowed_mentions", {{"parse", json::array()}, {"users", {"123"}}}},
                    {"embeds", {{{"image", {{"url", "attachment://Catpic.jpg"}}}}}},
                    {"attachments", {{{"id", 0}, {"filename", "Catpic.jpg"}}}}}));
    EXPECT_EQ(parts[1].filename, "Catpic.jpg");
    EXPECT_EQ(parts[1].type, "image/jpeg");
    EXPECT_EQ(parts[1].data, "ABC");

    const std::string full(2000, 'x');
    // The text alone would fit, but "<@123> " adds seven characters and makes it 2007. The limit
    // applies to what is actually sent.
    EXPECT_EQ(rig.failure(rig.post("55", full, true, std::string("123"))),
              "A Discord message must be between 1 and 2000 characters.");
    // A malformed mention is left out and does not fail the post. A spoiler picture gets the
    // SPOILER_ prefix and no embed, since an embed would show it openly.
    EXPECT_EQ(rig.run(rig.post("55", "spoiler", true, std::string("12a"), PostImage{"p.png", "QUJD", true})), "w1");
    EXPECT_EQ(json::parse(fakes::multipart_parts(rig.rest.requests_to("/webhooks/700/wtok").back())[0].data),
              json({{"content", "spoiler"},
                    {"allowed_mentions", {{"parse", json::array()}}},
                    {"attachments", {{{"id", 0}, {"filename", "SPOILER_p.png"}}}}}));

    // The webhook is gone in Discord: dropped from the store, posted as the bot in the same call.
    EXPECT_EQ(rig.run(rig.post("55", "again", true)), "b1");
    EXPECT_FALSE(rig.store().webhooks.count("55"));
    // The count is taken after the 404. The next post must leave it unchanged, because with the
    // entry dropped it goes straight to the bot's route.
    const auto hook_calls = rig.rest.requests_to("/webhooks/700/wtok").size();
    EXPECT_EQ(rig.run(rig.post("55", "next", true)), "b1");
    EXPECT_EQ(rig.rest.requests_to("/webhooks/700/wtok").size(), hook_calls);

    // An empty 204 answer counts as success, so the command must not expect a body.
    rig.rest.route("POST", "/channels/55/typing", {RestAnswer::empty(204)});
    rig.run(discord_typing(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, "55"));
    EXPECT_EQ(rig.rest.requests_to("/channels/55/typing").size(), 1u);
    // Typing keeps the same rule as posting: channel 56 was never enabled and is refused.
    EXPECT_EQ(rig.failure(discord_typing(rig.loop.rt, rig.loop.http, rig.discord, rig.vault(), rig.lib.db, "56")),
              "That channel is not enabled for the bot.");
}
