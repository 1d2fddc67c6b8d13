/*
 * Sends a message or a typing sign to one enabled channel. Both coroutines start with
 * enabled_channel_token, so a malformed or disabled channel fails before any request goes out.
 * discord_post then decodes the picture, checks the text and posts either through the channel's
 * recorded webhook or as the bot. A webhook answered with 404 is dropped from the identity store
 * under the identity lock, and the same call carries on as the bot. Other failed answers are
 * thrown as Error with the REST client's message.
 */
#include "discord/post.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "discord/discord_ids.hpp"
#include "discord/identity_commands.hpp"
#include "discord/identity_store.hpp"
#include "discord/status_updates.hpp"
#include "discord/token.hpp"

namespace ovik::discord {
namespace {

constexpr const char* kLengthText = "A Discord message must be between 1 and 2000 characters.";
constexpr std::size_t kMaxChars = 2000;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The channel must be enabled and look like a Discord id; then the stored token.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): db, rt, discord, vault outlive the runtime's tasks
core::Task<std::string> enabled_channel_token(core::Runtime& rt, Discord& discord, vault::Vault& vault, db::Db& db,
                                              std::string channel_id) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    if (!is_discord_id(channel_id)) throw Error(kNotAnIdText);
    auto [enabled, token] = discord.channel_and_token(channel_id);
    if (!enabled) throw Error("That channel is not enabled for the bot.");
    // The running connection's token is the stored one: a change of it ends the connection.
    if (token) co_return std::move(*token);
    auto load = load_token(rt, vault, db);
    co_return co_await std::move(load);
}

// An accepted send whose reply carries no id gives an empty string and no failure, because the
// message is already posted.
std::string posted_id(const DiscordRestResult& r) { return json_nonempty_str(r.reply, "id").value_or(""); }

}  // namespace

// The extension is settled before the remaining dots are removed: "my cat.final.JPEG" is kept as
// "mycat.final.JPEG" and becomes "mycatfinal.jpg". An unknown extension stays in the stem, so
// "notes.txt" becomes "notestxt.webp".
std::string discord_attachment_name(std::string_view name, bool spoiler) {
    std::string kept;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) continue;
        kept += c;
        // Counts kept characters only. The prefix and the extension are added later, so the result
        // can be longer than 64, and an extension past the 64th kept character no longer decides
        // the ending.
        if (kept.size() == 64) break;
    }
    std::string stem = kept;
    std::string ext = "webp";
    if (const auto dot = kept.rfind('.'); dot != std::string::npos) {
        std::string tail = kept.substr(dot + 1);
        for (char& c : tail) c = ascii_lower(c);
        if (tail == "png" || tail == "jpg" || tail == "gif" || tail == "webp") {
            ext = tail;
            stem = kept.substr(0, dot);
        } else if (tail == "jpeg") {
            ext = "jpg";
            stem = kept.substr(0, dot);
        }
    }
    std::erase(stem, '.');
    // Reached for names such as ".png", which becomes "image.png", or for names with no usable
    // character, which become "image.webp".
    if (stem.empty()) stem = "image";
    return (spoiler ? "SPOILER_" : "") + stem + "." + ext;
}

bool discord_content_fits(std::string_view content) {
    // Blankness is judged on the trimmed text but the length on the untrimmed one, so surrounding
    // spaces use up the limit. The count is in code points: a four-byte emoji is one.
    const std::string valid = core::utf8_lossy(content);
    if (core::trim_unicode_space(valid).empty()) return false;
    return core::code_points_lossy(content).size() <= kMaxChars;
}

nlohmann::json discord_webhook_payload(std::string_view text, const std::optional<std::string>& mention) {
    nlohmann::json p;
    // A mention that is not a Discord id is left out without an error. Otherwise that one user is
    // listed beside an empty "parse", so an @everyone or a role tag inside the text still pings
    // nobody.
    if (mention && is_discord_id(*mention)) {
        p["content"] = "<@" + *mention + "> " + std::string(text);
        p["allowed_mentions"] = {{"parse", nlohmann::json::array()}, {"users", nlohmann::json::array({*mention})}};
    } else {
        p["content"] = std::string(text);
        p["allowed_mentions"] = {{"parse", nlohmann::json::array()}};
    }
    return p;
}

void discord_attach_image(nlohmann::json& payload, const std::optional<PostAttachment>& attachment) {
    if (!attachment) return;
    // The prefix is what marks an attachment as hidden for Discord, so such a picture goes as a
    // plain attachment and is not also shown through an embed.
    if (!attachment->filename.starts_with("SPOILER_"))
        payload["embeds"] = nlohmann::json::array({{{"image", {{"url", "attachment://" + attachment->filename}}}}});
    payload["attachments"] = nlohmann::json::array({{{"id", 0}, {"filename", attachment->filename}}});
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db outlive the runtime's tasks
core::Task<std::string> discord_post(core::Runtime& rt, core::HttpEngine& http, Discord& discord, vault::Vault& vault,
                                     db::Db& db, std::string channel_id, std::string content,
                                     std::optional<std::string> reply_to, std::optional<bool> webhook,
                                     std::optional<std::string> mention, std::optional<PostImage> image) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto check = enabled_channel_token(rt, discord, vault, db, channel_id);
    // Fetched even when a webhook is wanted, since the fallback to the bot needs it.
    const std::string token = co_await std::move(check);

    std::optional<PostAttachment> attachment;
    if (image) {
        auto bytes = core::base64_decode(image->b64);
        if (!bytes) throw Error("That picture could not be read.");
        // Measured on the decoded bytes, not on the longer base64 text; exactly kMaxPicture bytes
        // still pass.
        if (bytes->size() > kMaxPicture) throw Error("That picture is too large to send to Discord.");
        attachment = PostAttachment{discord_attachment_name(image->name, image->spoiler),
                                    std::string(bytes->begin(), bytes->end())};
    }
    if (!discord_content_fits(content)) throw Error(kLengthText);
    const RestTarget target = rest_target(http, discord.config());

    // A channel without a recorded webhook is no error: the post simply goes out as the bot,
    // without the mention.
    if (webhook.value_or(false)) {
        auto read = rt.run_blocking([&vault, &db] { return discord_identity_load(vault, db); });
        const IdentityStore store = co_await std::move(read);
        if (auto it = store.webhooks.find(channel_id); it != store.webhooks.end()) {
            const Hook hook = it->second;
            nlohmann::json payload = discord_webhook_payload(content, mention);
            // Checked again because the mention counts too: an 18-digit id adds 22 characters, so
            // a text of 1990 passes the first check and fails here at 2012.
            if (!discord_content_fits(payload["content"].get<std::string>())) throw Error(kLengthText);
            discord_attach_image(payload, attachment);
            // No bot token is passed, as the path already holds the webhook's own. "wait=true"
            // makes Discord answer with the created message, which posted_id needs.
            auto send = discord_rest_send(target, "POST", "/webhooks/" + hook.id + "/" + hook.token + "?wait=true",
                                          std::nullopt, payload, attachment);
            const DiscordRestResult r = co_await std::move(send);
            if (r.ok()) co_return posted_id(r);
            // Only 404 leads to the second post. After an unanswered request, for example, the
            // message may already be out, and posting again as the bot could double it.
            if (r.status != 404) throw Error(r.message);
            // Discord no longer knows the webhook: forget it (unless it was replaced meanwhile)
            // and post as the bot.
            auto acquire = discord.identity_lock().acquire();
            auto guard = co_await std::move(acquire);
            auto drop = rt.run_blocking([&vault, &db, &channel_id, id = hook.id] {
                // Read afresh because the copy above was taken without the lock and may be
                // outdated. Saving that copy could undo a change made in between; a hook with
                // another id is left alone.
                IdentityStore current = discord_identity_load(vault, db);
                auto found = current.webhooks.find(channel_id);
                if (found == current.webhooks.end() || found->second.id != id) return;
                current.webhooks.erase(found);
                try {
                    discord_identity_save(vault, db, current);
                } catch (...) {
                    // The stale webhook stays recorded until its next failure.
                }
            });
            co_await std::move(drop);
        }
    }

    nlohmann::json payload;
    payload["content"] = content;
    payload["allowed_mentions"] = {{"parse", nlohmann::json::array()}, {"replied_user", false}};
    // With "fail_if_not_exists" off, a reply to a message deleted meanwhile is posted as an
    // ordinary message and not refused.
    if (reply_to) payload["message_reference"] = {{"message_id", *reply_to}, {"fail_if_not_exists", false}};
    discord_attach_image(payload, attachment);
    auto send = discord_rest_send(target, "POST", "/channels/" + channel_id + "/messages", token, payload, attachment);
    const DiscordRestResult r = co_await std::move(send);
    if (!r.ok()) throw Error(r.message);
    co_return posted_id(r);
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, discord, vault, db outlive the runtime's tasks
core::Task<void> discord_typing(core::Runtime& rt, core::HttpEngine& http, Discord& discord, vault::Vault& vault,
                                db::Db& db, std::string channel_id) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto check = enabled_channel_token(rt, discord, vault, db, channel_id);
    // The sign is sent with the bot's token whichever way the reply itself will go; there is no
    // webhook route here.
    const std::string token = co_await std::move(check);
    auto send = discord_rest_call(rest_target(http, discord.config()), "POST", "/channels/" + channel_id + "/typing",
                                  token);
    const DiscordRestResult r = co_await std::move(send);
    if (!r.ok()) throw Error(r.message);
}

}  // namespace ovik::discord
