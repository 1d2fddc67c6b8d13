/*
 * Lists the servers and channels the bot can use, and sets the identity shown in a channel,
 * through a webhook, or in a server, through the bot's own member entry. The coroutines load the
 * bot token first, call Discord with it, and turn a failed reply into a thrown Error. What Discord
 * accepted is then recorded in one IdentityStore that is read, changed and written back whole.
 * Both writers therefore hold the Discord object's identity lock from that read until the save has
 * finished; without it, one could overwrite the other's entry.
 */
#include "discord/identity_commands.hpp"

#include <cmath>

#include "core/error.hpp"
#include "discord/discord_ids.hpp"
#include "discord/identity_store.hpp"
#include "discord/permissions.hpp"
#include "discord/status_updates.hpp"
#include "discord/token.hpp"

namespace ovik::discord {
namespace {

// Throws with the reply's own message, so in discord_channels one failed call ends the listing and
// no partial list is returned.
void require(const DiscordRestResult& r) {
    if (!r.ok()) throw Error(r.message);
}

// Gives an empty string when j is no object, the key is missing or the value is no string, so an
// odd reply does not throw here.
std::string text_member(const nlohmann::json& j, const char* key) {
    if (j.is_object())
        if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    return "";
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, vault, db outlive the runtime's tasks
core::Task<void> save_store(core::Runtime& rt, vault::Vault& vault, db::Db& db, IdentityStore store) {
    // The store is moved into the closure, which then owns it on the pool thread; vault and db are
    // only borrowed and must live until the save ends.
    auto save = rt.run_blocking([&vault, &db, store = std::move(store)] { discord_identity_save(vault, db, store); });
    co_await std::move(save);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, vault, db outlive the runtime's tasks
core::Task<IdentityStore> read_store(core::Runtime& rt, vault::Vault& vault, db::Db& db) {
    auto load = rt.run_blocking([&vault, &db] { return discord_identity_load(vault, db); });
    co_return co_await std::move(load);
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, vault, db outlive the runtime's tasks
core::Task<std::string> load_token(core::Runtime& rt, vault::Vault& vault, db::Db& db) {
    auto load = rt.run_blocking([&vault, &db] { return discord_token_required(vault, db); });
    co_return co_await std::move(load);
}

// Chooses the text by how the call failed: a 403 names the permission this kind needs, a rate
// limit gives the wait, and other failures keep the reply's message.
std::string discord_identity_error_text(const DiscordRestResult& r, IdentityKind kind) {
    if (r.kind == RestKind::Failed && r.status == 403)
        return kind == IdentityKind::Webhook
                   ? "The bot needs the Manage Webhooks permission in this channel. Open the invite link again to add "
                     "it; until then it posts as the bot."
                   : "The bot needs the Change Nickname permission in this server. Open the invite link again to add "
                     "it.";
    if (r.kind == RestKind::RateLimited) {
        const std::string lead = "Discord is limiting how often the bot's name and picture can change. Try again in ";
        // Seconds are rounded up to whole minutes: 150 is 2.5 minutes and reads "3 minutes".
        // Anything just above 60 already gives 2, and 60 or less takes the fixed text below, so "1
        // minutes" cannot appear.
        if (r.retry_after > 60) {
            const auto minutes = static_cast<std::uint64_t>(std::ceil(r.retry_after / 60));
            return lead + std::to_string(minutes) + " minutes.";
        }
        return lead + "a minute.";
    }
    return r.message;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db outlive the runtime's tasks
core::Task<nlohmann::ordered_json> discord_channels(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                                    vault::Vault& vault, db::Db& db) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto load = load_token(rt, vault, db);
    const std::string token = co_await std::move(load);
    const RestTarget target = rest_target(http, discord.config());
    // Borrows target and token from this coroutine's frame, so the calls it makes must be awaited
    // before the function ends.
    auto get = [&](std::string path) { return discord_rest_call(target, "GET", std::move(path), token); };

    // The bot's own id comes first because the member path of each server is built from it.
    auto me_call = get("/users/@me");
    const DiscordRestResult me = co_await std::move(me_call);
    require(me);
    const std::string bot_id = text_member(me.reply, "id");
    auto guilds_call = get("/users/@me/guilds");
    const DiscordRestResult guilds = co_await std::move(guilds_call);
    require(guilds);

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // A successful reply that is not an array counts as no servers and gives an empty list, not an
    // error.
    if (!guilds.reply.is_array()) co_return out;
    for (const auto& g : guilds.reply) {
        const auto id = json_nonempty_str(g, "id");
        if (!id) continue;
        // Values from Discord that go into a path must look like Discord's own.
        if (!is_discord_id(*id) || !is_discord_id(bot_id)) throw Error(kNotAnIdText);
        // Three calls follow for each server, one after another: with 3 servers the listing costs
        // 2 + 3 * 3 = 11 requests.
        auto guild_call = get("/guilds/" + *id);
        const DiscordRestResult guild = co_await std::move(guild_call);
        require(guild);
        auto member_call = get("/guilds/" + *id + "/members/" + bot_id);
        const DiscordRestResult member = co_await std::move(member_call);
        require(member);
        auto channels_call = get("/guilds/" + *id + "/channels");
        const DiscordRestResult channels = co_await std::move(channels_call);
        require(channels);

        GuildFacts facts;
        facts.guild_id = *id;
        facts.owner_id = text_member(guild.reply, "owner_id");
        // The replies are const, and operator[] on a const json object is undefined for a missing
        // key, so contains has to be tested first. Without a roles array the facts keep their
        // default.
        if (guild.reply.is_object() && guild.reply.contains("roles") && guild.reply["roles"].is_array())
            facts.roles = guild.reply["roles"];
        if (member.reply.is_object() && member.reply.contains("roles") && member.reply["roles"].is_array())
            for (const auto& r : member.reply["roles"])
                if (r.is_string()) facts.bot_roles.push_back(r.get<std::string>());
        facts.bot_id = bot_id;

        nlohmann::ordered_json entry;
        entry["id"] = *id;
        entry["name"] = text_member(g, "name");
        entry["canNick"] = (discord_channel_permissions(facts, nullptr) & kChangeNickname) != 0;
        entry["channels"] = discord_guild_channels(facts, channels.reply);
        out.push_back(std::move(entry));
    }
    co_return out;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db outlive the runtime's tasks
core::Task<void> discord_channel_identity(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                          vault::Vault& vault, db::Db& db, std::string channel_id, std::string name,
                                          std::optional<std::string> avatar, std::string key) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    if (!is_discord_id(channel_id)) throw Error(kNotAnIdText);
    auto load = load_token(rt, vault, db);
    const std::string token = co_await std::move(load);
    nlohmann::json body;
    body["name"] = name;
    // A missing avatar is sent as an explicit null, so the webhook's picture is cleared and the
    // one from an earlier identity does not stay.
    body["avatar"] = avatar ? nlohmann::json(*avatar) : nlohmann::json(nullptr);
    const RestTarget target = rest_target(http, discord.config());

    // Held across the Discord calls as well as the store access: two calls for the same new
    // channel would otherwise both find no webhook and each create one. The guard lets go on
    // return or on a throw.
    auto acquire = discord.identity_lock().acquire();
    auto guard = co_await std::move(acquire);
    auto read = read_store(rt, vault, db);
    IdentityStore store = co_await std::move(read);
    if (auto it = store.webhooks.find(channel_id); it != store.webhooks.end()) {
        const Hook hook = it->second;
        // No bot token is passed, since the webhook's own token in the path authorises the change.
        auto patch = discord_rest_call(target, "PATCH", "/webhooks/" + hook.id + "/" + hook.token, std::nullopt, body);
        const DiscordRestResult r = co_await std::move(patch);
        if (r.ok()) {
            // Id and token stay as they were; only the key changes, and only after Discord
            // accepted the new name and picture.
            store.webhooks[channel_id] = Hook{hook.id, hook.token, key};
            auto save = save_store(rt, vault, db, std::move(store));
            co_await std::move(save);
            co_return;
        }
        // A 404 means the stored webhook no longer exists, so control falls through and makes a
        // new one. Other failures throw and leave the saved store as it was.
        if (r.status != 404) throw Error(discord_identity_error_text(r, IdentityKind::Webhook));
    }
    auto create = discord_rest_call(target, "POST", "/channels/" + channel_id + "/webhooks", token, body);
    const DiscordRestResult r = co_await std::move(create);
    if (!r.ok()) throw Error(discord_identity_error_text(r, IdentityKind::Webhook));
    const auto id = json_nonempty_str(r.reply, "id");
    const auto hook_token = json_nonempty_str(r.reply, "token");
    if (!id || !hook_token) throw Error("Discord did not hand back the new webhook.");
    // A hook that could not be used in a path later is not stored.
    if (!is_discord_id(*id) || !is_webhook_token(*hook_token)) throw Error("Discord did not hand back the new webhook.");
    // Replaces the entry that answered 404, if there was one, so a channel has at most one stored
    // webhook.
    store.webhooks[channel_id] = Hook{*id, *hook_token, key};
    auto save = save_store(rt, vault, db, std::move(store));
    co_await std::move(save);
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db outlive the runtime's tasks
core::Task<void> discord_server_identity(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                         vault::Vault& vault, db::Db& db, std::string guild_id, std::string nick,
                                         std::optional<std::string> avatar, std::string key) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    if (!is_discord_id(guild_id)) throw Error(kNotAnIdText);
    auto load = load_token(rt, vault, db);
    const std::string token = co_await std::move(load);
    nlohmann::json body;
    body["nick"] = nick;
    // Unlike the webhook body, a missing avatar is left out here, and the member's current picture
    // is not touched.
    if (avatar) body["avatar"] = *avatar;
    auto patch = discord_rest_call(rest_target(http, discord.config()), "PATCH", "/guilds/" + guild_id + "/members/@me",
                                   token, body);
    const DiscordRestResult r = co_await std::move(patch);
    if (!r.ok()) throw Error(discord_identity_error_text(r, IdentityKind::Nickname));

    // Reached only after Discord accepted the nickname. The lock covers just the store update,
    // which reads afresh so that entries saved by others in the meantime are kept.
    auto acquire = discord.identity_lock().acquire();
    auto guard = co_await std::move(acquire);
    auto read = read_store(rt, vault, db);
    IdentityStore store = co_await std::move(read);
    store.guilds[guild_id] = key;
    auto save = save_store(rt, vault, db, std::move(store));
    co_await std::move(save);
}

// Reads on the calling thread without the identity lock and asks Discord nothing: the answer is
// what was last saved.
nlohmann::ordered_json discord_identity_state(vault::Vault& vault, db::Db& db) {
    return identity_state_json(discord_identity_load(vault, db));
}

}  // namespace ovik::discord
