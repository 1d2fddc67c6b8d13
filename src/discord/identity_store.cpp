/*
 * Turns the saved identities into an IdentityStore and back, and keeps them as one JSON text under
 * a single settings key. Reading is lenient about shape and falls back to an empty store, while
 * writing uses one fixed form. A separate JSON view for callers leaves the webhook tokens out.
 */
#include "discord/identity_store.hpp"

#include "core/json_strict.hpp"
#include "discord/discord_ids.hpp"
#include "discord/token.hpp"
#include "storage/settings_store.hpp"

namespace ovik::discord {
namespace {

// Thrown by the helpers below to give up on the whole text; identity_parse catches it.
struct Unparsable {};

// Finds a field by name in an object or by position in an array, so a hook may be {"id": ...,
// "token": ..., "key": ...} or the three strings in that order. A missing field gives null; a
// scalar throws.
const nlohmann::json* member(const nlohmann::json& j, const char* key, std::size_t index) {
    if (j.is_object()) {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }
    if (j.is_array()) return index < j.size() ? &j[index] : nullptr;
    throw Unparsable{};
}

std::string text(const nlohmann::json* j) {
    if (j == nullptr || !j->is_string()) throw Unparsable{};
    return j->get<std::string>();
}

Hook hook_from(const nlohmann::json& j) {
    return Hook{text(member(j, "id", 0)), text(member(j, "token", 1)), text(member(j, "key", 2))};
}

}  // namespace

// A missing or null section counts as empty. A wrong type or an incomplete hook rejects
// everything, but a complete hook whose id or token fails its check is dropped alone.
std::optional<IdentityStore> identity_parse(std::string_view raw) {
    try {
        const nlohmann::json j = core::json_read_strict(raw);
        IdentityStore store;
        if (const auto* guilds = member(j, "guilds", 0); guilds && !guilds->is_null()) {
            if (!guilds->is_object()) return std::nullopt;
            for (const auto& [id, key] : guilds->items()) store.guilds[id] = text(&key);
        }
        if (const auto* hooks = member(j, "webhooks", 1); hooks && !hooks->is_null()) {
            if (!hooks->is_object()) return std::nullopt;
            for (const auto& [channel, h] : hooks->items()) {
                Hook hook = hook_from(h);
                if (is_discord_id(hook.id) && is_webhook_token(hook.token)) store.webhooks[channel] = std::move(hook);
            }
        }
        return store;
    } catch (...) {
        return std::nullopt;
    }
}

// Starts from empty objects, so an empty store is written as {"guilds":{},"webhooks":{}}.
std::string identity_dump(const IdentityStore& store) {
    nlohmann::json guilds = nlohmann::json::object();
    for (const auto& [id, key] : store.guilds) guilds[id] = key;
    nlohmann::json hooks = nlohmann::json::object();
    for (const auto& [channel, h] : store.webhooks) hooks[channel] = {{"id", h.id}, {"token", h.token}, {"key", h.key}};
    return nlohmann::json{{"guilds", guilds}, {"webhooks", hooks}}.dump();
}

IdentityStore discord_identity_load(vault::Vault& vault, db::Db& db) {
    try {
        if (auto raw = storage::settings_read(db, vault, kIdentityKey))
            if (auto store = identity_parse(*raw)) return std::move(*store);
    } catch (...) {
        // An unreadable identity counts as none.
    }
    return {};
}

// Catches nothing, unlike the load, so a failed write reaches the caller.
void discord_identity_save(vault::Vault& vault, db::Db& db, const IdentityStore& store) {
    storage::settings_write(db, vault, kIdentityKey, identity_dump(store));
}

nlohmann::ordered_json identity_state_json(const IdentityStore& store) {
    nlohmann::ordered_json guilds = nlohmann::ordered_json::object();
    for (const auto& [id, key] : store.guilds) guilds[id] = key;
    nlohmann::ordered_json channels = nlohmann::ordered_json::object();
    for (const auto& [channel, h] : store.webhooks) {
        nlohmann::ordered_json entry;
        entry["webhookId"] = h.id;
        entry["key"] = h.key;
        channels[channel] = std::move(entry);
    }
    nlohmann::ordered_json out;
    out["guilds"] = std::move(guilds);
    out["channels"] = std::move(channels);
    return out;
}

}  // namespace ovik::discord
