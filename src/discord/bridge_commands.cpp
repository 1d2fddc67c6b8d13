/*
 * Carries out the page's commands for connecting the bridge and managing the bot token. Connecting
 * replaces the channel set and, only when no task is running, reads the token, advances the epoch
 * through `start` and launches a gateway task under that epoch. A token is stored only after
 * Discord has accepted it, and storing or deleting one also stops the running connection, which
 * still holds the old token.
 */
#include "discord/bridge_commands.hpp"

#include <set>

#include "core/error.hpp"
#include "discord/gateway_task.hpp"
#include "discord/rest_client.hpp"
#include "discord/status_updates.hpp"
#include "discord/token.hpp"
#include "storage/settings_store.hpp"

namespace ovik::discord {

nlohmann::ordered_json discord_status(Discord& discord) { return to_json(discord.status()); }

nlohmann::ordered_json discord_connect(Discord& discord, vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                                       core::Runtime& rt, std::vector<std::string> channels) {
    if (!vault.holds_key()) throw Error("Unlock Qel Vevu first.");
    // With a task running, only the channel set changes: connection, epoch and token stay as they
    // are. The new set also stays if the token read below throws.
    if (discord.set_channels(std::set<std::string>(channels.begin(), channels.end()))) return to_json(discord.status());
    std::string token = discord_token_required(vault, db);
    auto signal = std::make_shared<StopSignal>();
    auto [epoch, status] = discord.start(signal, token);
    // Sent before the task is launched, so "connecting" goes out ahead of anything the task
    // reports.
    emit_status(events, status);
    start_gateway_task(GatewayDeps{discord, vault, events, rt}, std::move(token), epoch, std::move(signal));
    return to_json(status);
}

void discord_disconnect(Discord& discord, ipc::EventSink& events) { discord_stop(discord, events); }

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db, events outlive the runtime's tasks
core::Task<nlohmann::ordered_json> discord_set_token(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                                     vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                                                     std::string token) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    std::string cleaned = discord_clean_token(token);
    std::fill(token.begin(), token.end(), '\0');
    if (cleaned.empty()) throw Error("Paste the bot token first.");
    // It goes into a header: a line break or any other control would write headers of its own.
    if (!token_header_safe(cleaned)) throw Error(kTokenRejectedText);
    auto check = discord_rest_call(rest_target(http, discord.config()), "GET", "/users/@me", cleaned);
    const DiscordRestResult r = co_await std::move(check);
    if (!r.ok()) throw Error(r.message);
    // The lambda borrows `cleaned` from this coroutine's frame, so the write has to be awaited
    // before the string is wiped.
    auto write = rt.run_blocking([&vault, &db, &cleaned] { storage::settings_write(db, vault, kTokenKey, cleaned); });
    co_await std::move(write);
    // Comes after the checks, so a refused token leaves the running connection up.
    discord_stop(discord, events);
    auto info = to_json(discord_token_info(cleaned));
    std::fill(cleaned.begin(), cleaned.end(), '\0');
    co_return info;
}

void discord_clear_token(Discord& discord, ipc::EventSink& events, db::Db& db) {
    // Stopped first, so that no task goes on with a token that is no longer stored.
    discord_stop(discord, events);
    storage::settings_delete(db, kIdentityKey);
    storage::settings_delete(db, kTokenKey);
}

nlohmann::ordered_json discord_token_info_cmd(vault::Vault& vault, db::Db& db) {
    return to_json(discord_token_info(discord_token_load(vault, db)));
}

}  // namespace ovik::discord
