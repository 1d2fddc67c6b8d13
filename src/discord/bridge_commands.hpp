#pragma once
// The page's six commands for the bridge itself: status, connect, disconnect, and the bot
// token (set after Discord accepted it, clear, hint).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "discord/discord.hpp"
#include "ipc/event_sink.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

nlohmann::ordered_json discord_status(Discord& discord);
// Replaces the channel set; starts the gateway task unless one is running. Fails with
// "Unlock Qel Vevu first." (nothing changed), "Add the bot token first." or the read's text.
nlohmann::ordered_json discord_connect(Discord& discord, vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                                       core::Runtime& rt, std::vector<std::string> channels);
void discord_disconnect(Discord& discord, ipc::EventSink& events);
core::Task<nlohmann::ordered_json> discord_set_token(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                                     vault::Vault& vault, db::Db& db, ipc::EventSink& events,
                                                     std::string token);
void discord_clear_token(Discord& discord, ipc::EventSink& events, db::Db& db);
nlohmann::ordered_json discord_token_info_cmd(vault::Vault& vault, db::Db& db);

}  // namespace ovik::discord
