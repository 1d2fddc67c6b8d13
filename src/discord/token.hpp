#pragma once
// The bot token: its clean-up, its hint and its reading from the sealed settings. The token
// itself never reaches the page, a log or an event.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

inline constexpr const char* kTokenKey = "discord_token";
inline constexpr const char* kIdentityKey = "discord_identity";
inline constexpr const char* kTokenRejectedText =
    "Discord did not accept the bot token. Copy it again from the developer portal.";
inline constexpr const char* kNoTokenText = "Add the bot token first.";

// White space trimmed at both ends, every leading "Bot " removed, trimmed again.
std::string discord_clean_token(std::string_view pasted);
// Whether a cleaned token may go into a header: printable ASCII without spaces only.
bool token_header_safe(std::string_view token);

struct DiscordTokenInfo {
    bool has_token = false;
    std::string hint;  // "…" and the last four characters
};
nlohmann::ordered_json to_json(const DiscordTokenInfo& info);
DiscordTokenInfo discord_token_info(const std::optional<std::string>& token);

// The stored token, nothing when absent, or the settings store's failure (thrown).
std::optional<std::string> discord_token_load(vault::Vault& vault, db::Db& db);
// The same, with "Add the bot token first." for an absent token.
std::string discord_token_required(vault::Vault& vault, db::Db& db);

}  // namespace ovik::discord
