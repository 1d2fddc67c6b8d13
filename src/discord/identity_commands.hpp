#pragma once
// The bot's servers and channels with its rights, and the identities characters answer with:
// a webhook per channel (name and picture) and a nickname per server.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "discord/discord.hpp"
#include "discord/rest_client.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

enum class IdentityKind { Webhook, Nickname };
std::string discord_identity_error_text(const DiscordRestResult& r, IdentityKind kind);

core::Task<nlohmann::ordered_json> discord_channels(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                                    vault::Vault& vault, db::Db& db);
core::Task<void> discord_channel_identity(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                          vault::Vault& vault, db::Db& db, std::string channel_id, std::string name,
                                          std::optional<std::string> avatar, std::string key);
core::Task<void> discord_server_identity(core::Runtime& rt, core::HttpEngine& http, Discord& discord,
                                         vault::Vault& vault, db::Db& db, std::string guild_id, std::string nick,
                                         std::optional<std::string> avatar, std::string key);
nlohmann::ordered_json discord_identity_state(vault::Vault& vault, db::Db& db);

// The token for a REST call, read on the blocking pool: "Add the bot token first." when none.
core::Task<std::string> load_token(core::Runtime& rt, vault::Vault& vault, db::Db& db);

}  // namespace ovik::discord
