#pragma once
// Message dispatches of enabled channels, reduced to small records for the bot window
// ("popout-discord"): built member by member from the dispatch, never the raw data. Nothing
// here decides to answer; the bot's own, other bots', webhook and system messages are marked.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discord/discord.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::discord {

inline constexpr const char* kBotWindow = "popout-discord";

// The member's nick, else the user's global_name, else username, else "Someone".
std::string discord_display_name(const nlohmann::json& user, const nlohmann::json& member);

struct MentionResult {
    std::string content;
    bool mentions_bot = false;
};
MentionResult discord_mentions_resolve(std::string_view content, const nlohmann::json& d, std::string_view bot_id);

// The records, or nothing when the dispatch lacks what they need.
std::optional<nlohmann::ordered_json> discord_message_from_create(const nlohmann::json& d, std::string_view bot_id);
std::optional<nlohmann::ordered_json> discord_edit_from_update(const nlohmann::json& d, std::string_view bot_id);
std::optional<nlohmann::ordered_json> discord_delete_from_event(const nlohmann::json& d);

// The three handlers the gateway calls with a dispatch's `d`.
void relay_message_create(Discord& discord, ipc::EventSink& events, const nlohmann::json& d);
void relay_message_update(Discord& discord, ipc::EventSink& events, const nlohmann::json& d);
void relay_message_delete(Discord& discord, ipc::EventSink& events, const nlohmann::json& d);

}  // namespace ovik::discord
