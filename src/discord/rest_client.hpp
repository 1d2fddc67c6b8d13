#pragma once
// The one client of Discord's REST API: every request outside the gateway goes through it.
// Each call is its own (nothing shared between calls); only Discord's rate-limit answer is
// retried, at most three requests per call; every failure is one sentence for the user. No
// token ever reaches a log or a failure text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "discord/discord.hpp"

namespace ovik::discord {

inline constexpr const char* kUnreachableText = "Could not reach Discord.";
inline constexpr const char* kRateLimitedText = "Discord is rate limiting the bot. Try again in a moment.";

struct PostAttachment {
    std::string filename;
    std::string bytes;
};

enum class RestKind { Ok, Failed, RateLimited };

struct DiscordRestResult {
    RestKind kind = RestKind::Failed;
    nlohmann::json reply;  // Ok: the body as JSON, null when empty or not JSON
    std::string message;   // Failed, RateLimited: the sentence for the user
    std::uint16_t status = 0;
    double retry_after = 0;  // RateLimited: Discord's value (1.0 when it gave none)

    bool ok() const { return kind == RestKind::Ok; }
};

// Where calls go and how they present themselves; built from the Discord state's config.
struct RestTarget {
    core::HttpEngine& engine;
    std::string api_base;
    std::string user_agent;  // "DiscordBot ({product address}, {version})"
};
RestTarget rest_target(core::HttpEngine& engine, const DiscordConfig& config);

// `path` begins with "/" and is appended to the base unchanged. With a token the request
// carries "Authorization: Bot {token}". A body goes as compact JSON, or with an attachment as
// multipart/form-data ("payload_json", then "files[0]").
core::Task<DiscordRestResult> discord_rest_send(RestTarget target, std::string method, std::string path,
                                                std::optional<std::string> token, std::optional<nlohmann::json> body,
                                                std::optional<PostAttachment> attachment);
core::Task<DiscordRestResult> discord_rest_call(RestTarget target, std::string method, std::string path,
                                                std::optional<std::string> token,
                                                std::optional<nlohmann::json> body = std::nullopt);

// The sentence for a failed answer.
std::string discord_status_text(long status, std::string_view body);
// "image/png", "image/jpeg", "image/gif", else "image/webp", by the name's last extension.
std::string discord_attachment_mime(std::string_view filename);

}  // namespace ovik::discord
