/*
 * Turns a card row into a plain nlohmann::json object, assigning member by member. Absent values
 * take one of two forms: some keys are written as null, so a reader finds them in each object,
 * while others are left out.
 */
#include "storage/card_meta.hpp"

namespace ovik::storage {

void to_json(nlohmann::json& j, const CardMeta& m) {
    j = nlohmann::json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    if (m.char_name && !m.char_name->empty()) j["char_name"] = *m.char_name;
    j["creator"] = m.creator;
    j["spec_source"] = m.spec_source;
    j["favorite"] = m.favorite;
    // Both branches are wrapped as JSON because the conditional operator needs one common type.
    j["folder_id"] = m.folder_id ? nlohmann::json(*m.folder_id) : nlohmann::json(nullptr);
    j["updated_at"] = m.updated_at;
    j["created_at"] = m.created_at;
    j["tags"] = m.tags;
    j["last_vode_at"] = m.last_vode_at ? nlohmann::json(*m.last_vode_at) : nlohmann::json(nullptr);
    j["vode_count"] = m.vode_count;
    j["image"] = m.image ? nlohmann::json(*m.image) : nlohmann::json(nullptr);
    j["notes"] = m.notes ? nlohmann::json(*m.notes) : nlohmann::json(nullptr);
    // An absent, non-object or empty value leaves the key out: {} is dropped, {"x":1} is written.
    if (m.features && m.features->is_object() && !m.features->empty()) j["features"] = *m.features;
    if (m.ovik_id) j["ovik_id"] = *m.ovik_id;
    if (m.ovik_version_num) j["ovik_version_num"] = *m.ovik_version_num;
    if (m.update_status) j["update_status"] = *m.update_status;
    if (m.update_version_num) j["update_version_num"] = *m.update_version_num;
    if (m.auto_tag) j["auto_tag"] = *m.auto_tag;
    if (m.extras && !m.extras->empty()) j["extras"] = *m.extras;
}

}  // namespace ovik::storage
