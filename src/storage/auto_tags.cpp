/*
 * Reads the automatic tag setting and decides which tag, if any, a kind of change earns. Every
 * unusable setting ends in nothing rather than an exception, so a caller can treat it as switched
 * off.
 */
#include "storage/auto_tags.hpp"

#include "storage/card_fields.hpp"
#include "storage/json_text_read.hpp"
#include "storage/settings_store.hpp"

namespace ovik::storage {

std::optional<std::string> edit_auto_tag(const vault::Vault& vault, db::Db& db) {
    try {
        return settings_read(db, vault, "edit_auto_tags");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> auto_tag_add(std::string_view setting_text, const std::string& entry_key,
                                        const std::string& default_tag) {
    nlohmann::json setting;
    try {
        setting = json_read(setting_text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!setting.is_object()) return std::nullopt;
    auto entry = setting.find(entry_key);
    if (entry == setting.end() || !entry->is_object()) return std::nullopt;
    auto on = entry->find("on");
    // The number 1 or the string "true" does not count as on.
    if (on == entry->end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
    // A missing tag, a tag that is not a string, or one that cleans to nothing falls through to
    // the default: {"image":{"on":true}} gives default_tag.
    if (auto tag = entry->find("tag"); tag != entry->end() && tag->is_string()) {
        auto cleaned = dedup_tags({tag->get<std::string>()});
        if (!cleaned.empty()) return cleaned.front();
    }
    return default_tag;
}

}  // namespace ovik::storage
