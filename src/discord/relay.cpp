/*
 * Reduces message create, update and delete dispatches to small records and emits them to the bot
 * window. The relay functions check that the channel is enabled, the builders pick the members and
 * return nothing when a required one is missing, and send passes the record on. Create and update
 * share discord_mentions_resolve, so user tags turn into names the same way in a message and in
 * its later edit. The only state consulted is what Discord holds: the enabled channels and the
 * bot's id.
 */
#include "discord/relay.hpp"

#include "core/utf8.hpp"
#include "discord/status_updates.hpp"

namespace ovik::discord {
namespace {

constexpr std::size_t kContentChars = 4000;

// Makes one pass from left to right and does not search the text it has just inserted, so a
// replacement containing the searched text cannot loop. For the same reason matches formed by the
// replacement stay: replacing two spaces by one turns four spaces into two.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t i = 0;
    for (;;) {
        const auto at = s.find(from, i);
        if (at == std::string::npos) break;
        out.append(s, i, at - i);
        out.append(to);
        i = at + from.size();
    }
    // An empty search text was ruled out above, so a match moves i past 0; i still at 0 means
    // nothing was found and s stays untouched.
    if (i == 0) return;
    out.append(s, i);
    s = std::move(out);
}

const nlohmann::json& member_of(const nlohmann::json& j, const char* key) {
    // Static so that the reference returned for an absent member stays valid. In the other case
    // the result points into j, which must outlive its use.
    static const nlohmann::json null;
    if (!j.is_object()) return null;
    const auto it = j.find(key);
    return it == j.end() ? null : *it;
}

std::string content_of(const nlohmann::json& d) {
    const auto& c = member_of(d, "content");
    return c.is_string() ? c.get<std::string>() : std::string();
}

void send(ipc::EventSink& events, const char* name, const nlohmann::ordered_json& payload) {
    try {
        events.emit_to(kBotWindow, name, payload);
    } catch (...) {
        // An event the window cannot take is lost.
    }
}

}  // namespace

std::string discord_display_name(const nlohmann::json& user, const nlohmann::json& member) {
    if (auto nick = json_nonempty_str(member, "nick")) return *nick;
    if (auto global = json_nonempty_str(user, "global_name")) return *global;
    if (auto name = json_nonempty_str(user, "username")) return *name;
    return "Someone";
}

MentionResult discord_mentions_resolve(std::string_view content, const nlohmann::json& d, std::string_view bot_id) {
    MentionResult r;
    std::string text(content);
    const std::string plain = "<@" + std::string(bot_id) + ">";
    const std::string bang = "<@!" + std::string(bot_id) + ">";
    // Decided before the tags are removed below. Both spellings count, with and without "!". An
    // empty bot id is excluded because the pattern would then be a bare "<@>", which names nobody.
    r.mentions_bot = !bot_id.empty() && (text.find(plain) != std::string::npos || text.find(bang) != std::string::npos);
    replace_all(text, plain, "");
    replace_all(text, bang, "");
    const auto& mentions = member_of(d, "mentions");
    if (mentions.is_array()) {
        for (const auto& m : mentions) {
            const auto id = json_nonempty_str(m, "id");
            // The bot's own tags are already gone at this point, so its entry needs no name. A
            // tagged user without an entry in this list keeps the raw tag.
            if (!id || *id == bot_id) continue;
            const std::string name = "@" + discord_display_name(m, member_of(m, "member"));
            replace_all(text, "<@" + *id + ">", name);
            replace_all(text, "<@!" + *id + ">", name);
        }
    }
    // Closes the gap a removed tag leaves: for a bot with id 5, "hi <@5> there" first becomes
    // "hi", two spaces, "there", and then "hi there". Other double spaces in the message shrink as
    // well.
    replace_all(text, "  ", " ");
    const std::string valid = core::utf8_lossy(text);
    r.content = std::string(core::trim_unicode_space(valid));
    return r;
}

std::optional<nlohmann::ordered_json> discord_message_from_create(const nlohmann::json& d, std::string_view bot_id) {
    const auto id = json_nonempty_str(d, "id");
    const auto channel = json_nonempty_str(d, "channel_id");
    const auto& author = member_of(d, "author");
    const auto author_id = json_nonempty_str(author, "id");
    // These three ids are the only required parts; what follows falls back to a default or null.
    if (!id || !channel || !author_id) return std::nullopt;

    const auto& type = member_of(d, "type");
    const std::uint64_t kind = json_u64(type).value_or(0);
    MentionResult m = discord_mentions_resolve(content_of(d), d, bot_id);

    nlohmann::ordered_json reply_to = nullptr;
    const auto& ref = member_of(d, "referenced_message");
    // Without a referenced message, or with one whose author has no id, replyTo stays null and the
    // message is still relayed.
    if (!ref.is_null()) {
        const auto& ref_author = member_of(ref, "author");
        if (auto ref_id = json_nonempty_str(ref_author, "id")) {
            reply_to = nlohmann::ordered_json::object();
            reply_to["authorId"] = *ref_id;
            // Comparing the JSON value with true does not throw on an absent or non-boolean
            // member; it just yields false.
            reply_to["bot"] = member_of(ref_author, "bot") == true;
        }
    }
    const auto guild = json_nonempty_str(d, "guild_id");

    nlohmann::ordered_json out;
    out["id"] = *id;
    out["channelId"] = *channel;
    out["guildId"] = guild ? nlohmann::ordered_json(*guild) : nlohmann::ordered_json(nullptr);
    out["authorId"] = *author_id;
    out["authorName"] = discord_display_name(author, member_of(d, "member"));
    out["authorBot"] = member_of(author, "bot") == true;
    out["webhook"] = json_nonempty_str(d, "webhook_id").has_value();
    // Types 0 and 19 pass as ordinary messages and any other, such as 7, is marked. An unreadable
    // type was turned into 0 above, so it is not marked.
    out["system"] = kind != 0 && kind != 19;
    // Shortened only after tags became names, so the limit applies to the text the window gets,
    // while mentionsBot was judged on the whole message.
    out["content"] = std::string(core::utf8_prefix(m.content, kContentChars));
    out["mentionsBot"] = m.mentions_bot;
    out["replyTo"] = std::move(reply_to);
    return out;
}

std::optional<nlohmann::ordered_json> discord_edit_from_update(const nlohmann::json& d, std::string_view bot_id) {
    const auto& content = member_of(d, "content");
    const auto channel = json_nonempty_str(d, "channel_id");
    const auto id = json_nonempty_str(d, "id");
    // An update without a text content gives no record, so it cannot blank the message in the
    // window. An empty string is a real edit and passes.
    if (!content.is_string() || !channel || !id) return std::nullopt;
    nlohmann::ordered_json out;
    out["channelId"] = *channel;
    out["id"] = *id;
    out["content"] = discord_mentions_resolve(content.get<std::string>(), d, bot_id).content;
    return out;
}

std::optional<nlohmann::ordered_json> discord_delete_from_event(const nlohmann::json& d) {
    const auto channel = json_nonempty_str(d, "channel_id");
    if (!channel) return std::nullopt;
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    const auto& list = member_of(d, "ids");
    // Serves single and bulk deletes alike. When "ids" is an array it decides alone, and "id" is
    // not looked at even if the array holds no strings.
    if (list.is_array()) {
        for (const auto& e : list)
            if (e.is_string()) ids.push_back(e.get<std::string>());
    } else if (auto one = json_nonempty_str(d, "id")) {
        ids.push_back(*one);
    }
    if (ids.empty()) return std::nullopt;
    nlohmann::ordered_json out;
    out["channelId"] = *channel;
    out["ids"] = std::move(ids);
    return out;
}

void relay_message_create(Discord& discord, ipc::EventSink& events, const nlohmann::json& d) {
    const auto& channel = member_of(d, "channel_id");
    const std::string channel_id = channel.is_string() ? channel.get<std::string>() : std::string();
    // Tested on the raw id first, so no record is built for channels that are not enabled.
    if (!discord.channel_enabled(channel_id)) return;
    const std::string bot = discord.bot_id();
    if (auto message = discord_message_from_create(d, bot)) send(events, "discord://message", *message);
}

void relay_message_update(Discord& discord, ipc::EventSink& events, const nlohmann::json& d) {
    const std::string bot = discord.bot_id();
    auto edit = discord_edit_from_update(d, bot);
    // The id is taken from the finished record, where the builder has put a string, so get_ref
    // cannot fail on its type. The deletion handler relies on the same.
    if (edit && discord.channel_enabled((*edit)["channelId"].get_ref<const std::string&>()))
        send(events, "discord://edited", *edit);
}

void relay_message_delete(Discord& discord, ipc::EventSink& events, const nlohmann::json& d) {
    auto deleted = discord_delete_from_event(d);
    if (deleted && discord.channel_enabled((*deleted)["channelId"].get_ref<const std::string&>()))
        send(events, "discord://deleted", *deleted);
}

}  // namespace ovik::discord
