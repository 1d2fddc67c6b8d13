/*
 * Cleans a pasted bot token, checks that it fits a header, reduces it to a hint for the page and
 * reads the stored one through the settings store. discord_token_required builds on
 * discord_token_load and turns an absent token into an error.
 */
#include "discord/token.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "storage/settings_store.hpp"

namespace ovik::discord {

std::string discord_clean_token(std::string_view pasted) {
    const std::string valid = core::utf8_lossy(pasted);
    std::string_view t = core::trim_unicode_space(valid);
    while (t.starts_with("Bot ")) t.remove_prefix(4);
    // "Bot " alone was trimmed to the bare word before the prefixes came off: nothing is left.
    if (t == "Bot") return "";
    // More spaces can follow a prefix: "Bot  abc" with two spaces leaves " abc" after the loop.
    return std::string(core::trim_unicode_space(t));
}

bool token_header_safe(std::string_view token) {
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

nlohmann::ordered_json to_json(const DiscordTokenInfo& info) {
    nlohmann::ordered_json out;
    out["hasToken"] = info.has_token;
    out["hint"] = info.hint;
    return out;
}

DiscordTokenInfo discord_token_info(const std::optional<std::string>& token) {
    DiscordTokenInfo info;
    if (!token || token->empty()) return info;
    info.has_token = true;
    const std::u32string cps = core::code_points_lossy(*token);
    std::string tail;
    // Counts code points, not bytes, so no character is cut in half. Ten of them start at index 6;
    // the size test keeps the unsigned subtraction from wrapping.
    for (std::size_t i = cps.size() > 4 ? cps.size() - 4 : 0; i < cps.size(); ++i) core::append_utf8(tail, cps[i]);
    info.hint = "\u2026" + tail;
    return info;
}

std::optional<std::string> discord_token_load(vault::Vault& vault, db::Db& db) {
    return storage::settings_read(db, vault, kTokenKey);
}

std::string discord_token_required(vault::Vault& vault, db::Db& db) {
    auto token = discord_token_load(vault, db);
    if (!token) throw Error(kNoTokenText);
    return std::move(*token);
}

}  // namespace ovik::discord
