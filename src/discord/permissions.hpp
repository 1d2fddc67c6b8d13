#pragma once
// The bot's rights in a guild and its channels, following Discord's documented computation:
// owner, then the everyone role and the bot's roles, ADMINISTRATOR, then the channel's
// overwrites (everyone, the bot's roles together, the bot itself).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::discord {

inline constexpr std::uint64_t kAdministrator = 8;
inline constexpr std::uint64_t kViewChannel = 1024;
inline constexpr std::uint64_t kSendMessages = 2048;
inline constexpr std::uint64_t kChangeNickname = 67108864;
inline constexpr std::uint64_t kManageWebhooks = 536870912;

// Decimal digits in a text (one optional leading "+"), or a non-negative JSON integer, within
// 64 bits; anything else is 0.
std::uint64_t permission_value(const nlohmann::json& v);

struct GuildFacts {
    std::string guild_id;
    std::string owner_id;
    nlohmann::json roles;  // the guild's role objects
    std::vector<std::string> bot_roles;
    std::string bot_id;
};

// Without a channel (null), the guild-wide permissions.
std::uint64_t discord_channel_permissions(const GuildFacts& g, const nlohmann::json& channel);

// The text and announcement channels the bot can view, by position (ties keep Discord's
// order): {id, name, canSend, canWebhook}.
nlohmann::ordered_json discord_guild_channels(const GuildFacts& g, const nlohmann::json& channels);

}  // namespace ovik::discord
