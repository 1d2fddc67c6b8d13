#pragma once
// Values that go into a REST path beside the bot token: only what Discord itself hands out.
#include <string_view>

namespace ovik::discord {

inline constexpr const char* kNotAnIdText = "That is not a Discord id.";

// 1 to 20 ASCII digits.
bool is_discord_id(std::string_view s);
// 1 to 200 of A-Z a-z 0-9 '_' '-'.
bool is_webhook_token(std::string_view s);

}  // namespace ovik::discord
