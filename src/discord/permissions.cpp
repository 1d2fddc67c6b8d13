/*
 * Turns role and overwrite bit masks into the bot's effective rights, then uses them to choose and
 * describe the channels it can work in. Masks are read through permission_value, so a missing or
 * malformed one contributes no bits instead of raising an error. discord_guild_channels computes
 * one mask per candidate channel with discord_channel_permissions and derives visibility and both
 * flags from it. Nothing is kept between calls; the caller supplies the guild facts and the
 * channel JSON.
 */
#include "discord/permissions.hpp"

#include <algorithm>
#include <limits>

#include "discord/status_updates.hpp"

namespace ovik::discord {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

const nlohmann::json* first_with_id(const nlohmann::json& list, const std::string& id) {
    if (!list.is_array()) return nullptr;
    for (const auto& e : list)
        if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get_ref<const std::string&>() == id)
            return &e;
    return nullptr;
}

std::uint64_t field(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    return it == obj.end() ? 0 : permission_value(*it);
}

}  // namespace

std::uint64_t permission_value(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (!v.is_string()) return 0;
    std::string_view s = v.get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that it cannot wrap: with n at 1844674407370955161 a
        // digit of 5 still fits and gives the 64-bit maximum, while a 6 makes the whole text count
        // as 0.
        if (n > (kAll - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

std::uint64_t discord_channel_permissions(const GuildFacts& g, const nlohmann::json& channel) {
    if (!g.bot_id.empty() && g.bot_id == g.owner_id) return kAll;
    std::uint64_t base = 0;
    // The everyone role carries the guild's own id, so the same id finds its role here and its
    // overwrite further down.
    if (const auto* everyone = first_with_id(g.roles, g.guild_id)) base |= field(*everyone, "permissions");
    for (const auto& role : g.bot_roles)
        if (const auto* r = first_with_id(g.roles, role)) base |= field(*r, "permissions");
    // Decided before the overwrites are read: no channel deny takes anything from an
    // administrator.
    if (base & kAdministrator) return kAll;
    if (!channel.is_object()) return base;
    const auto it = channel.find("permission_overwrites");
    if (it == channel.end() || !it->is_array() || it->empty()) return base;
    const nlohmann::json& overwrites = *it;
    std::uint64_t result = base;
    if (const auto* o = first_with_id(overwrites, g.guild_id)) result = (result & ~field(*o, "deny")) | field(*o, "allow");
    // Role overwrites are collected first and applied together, so the order of the roles does not
    // matter and an allow from one beats a deny from another. If one role denies 2048 and another
    // allows it, the bit ends up set.
    std::uint64_t allow = 0, deny = 0;
    for (const auto& role : g.bot_roles)
        if (const auto* o = first_with_id(overwrites, role)) {
            allow |= field(*o, "allow");
            deny |= field(*o, "deny");
        }
    result = (result & ~deny) | allow;
    // Applied last, so the bot's own overwrite has the final word over its roles.
    if (const auto* o = first_with_id(overwrites, g.bot_id)) result = (result & ~field(*o, "deny")) | field(*o, "allow");
    return result;
}

nlohmann::ordered_json discord_guild_channels(const GuildFacts& g, const nlohmann::json& channels) {
    struct Row {
        std::int64_t position;
        nlohmann::ordered_json entry;
    };
    std::vector<Row> rows;
    if (channels.is_array()) {
        for (const auto& c : channels) {
            if (!c.is_object()) continue;
            const auto type = c.find("type");
            if (type == c.end() || !type->is_number_integer()) continue;
            const auto t = type->get<std::int64_t>();
            if (t != 0 && t != 5) continue;
            const std::uint64_t p = discord_channel_permissions(g, c);
            const auto id = json_nonempty_str(c, "id");
            if (!(p & kViewChannel) || !id) continue;
            std::int64_t position = 0;
            if (auto pos = c.find("position"); pos != c.end() && pos->is_number_integer()) position = pos->get<std::int64_t>();
            nlohmann::ordered_json entry;
            entry["id"] = *id;
            entry["name"] = c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : "";
            entry["canSend"] = (p & kSendMessages) != 0;
            entry["canWebhook"] = (p & kManageWebhooks) != 0;
            rows.push_back({position, std::move(entry)});
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.position < b.position; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& r : rows) out.push_back(std::move(r.entry));
    return out;
}

}  // namespace ovik::discord
