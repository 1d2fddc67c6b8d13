#pragma once
// Characters' replies into enabled channels: as the bot (a reply that pings nobody) or
// through the channel's webhook with the character's name and picture; and the typing sign.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "discord/discord.hpp"
#include "discord/rest_client.hpp"
#include "ipc/record_decode.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

struct PostImage {
    std::string name;
    std::string b64;
    bool spoiler = false;
};

inline constexpr std::size_t kMaxPicture = 8388608;

// Letters, digits, "-", "." and "_" (at most 64), a known extension ("jpeg" as "jpg", else
// "webp"), "SPOILER_" in front for a spoiler.
std::string discord_attachment_name(std::string_view name, bool spoiler);
// Not blank after trimming, and at most 2,000 characters as given.
bool discord_content_fits(std::string_view content);
nlohmann::json discord_webhook_payload(std::string_view text, const std::optional<std::string>& mention);
void discord_attach_image(nlohmann::json& payload, const std::optional<PostAttachment>& attachment);

core::Task<std::string> discord_post(core::Runtime& rt, core::HttpEngine& http, Discord& discord, vault::Vault& vault,
                                     db::Db& db, std::string channel_id, std::string content,
                                     std::optional<std::string> reply_to, std::optional<bool> webhook,
                                     std::optional<std::string> mention, std::optional<PostImage> image);
core::Task<void> discord_typing(core::Runtime& rt, core::HttpEngine& http, Discord& discord, vault::Vault& vault,
                                db::Db& db, std::string channel_id);

}  // namespace ovik::discord

template <>
struct ovik::ipc::Record<ovik::discord::PostImage> {
    static constexpr std::string_view name = "PostImage";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        ipc::field::required("name", &discord::PostImage::name),
        ipc::field::required("b64", &discord::PostImage::b64),
        ipc::field::defaulted("spoiler", &discord::PostImage::spoiler),
    };
};
