/*
 * Pulls a persona name and a member count out of parsed chat JSON; a document of another shape
 * gives nothing or 0 rather than an exception.
 */
#include "storage/vode_fields.hpp"

#include <set>

#include "core/utf8.hpp"

namespace ovik::storage {

std::optional<std::string> vode_temp_persona(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto tp = doc.find("tempPersona");
    auto pid = doc.find("personaId");
    if (tp == doc.end() || !tp->is_object() || pid == doc.end() || !pid->is_string()) return std::nullopt;
    auto id = tp->find("id");
    if (id == tp->end() || !id->is_string()) return std::nullopt;
    const auto& id_text = id->get_ref<const std::string&>();
    if (id_text.starts_with("adv_") || id_text != pid->get_ref<const std::string&>()) return std::nullopt;
    for (const char* key : {"displayName", "name"}) {
        auto it = tp->find(key);
        if (it != tp->end() && it->is_string()) {
            // A name made only of spaces trims to empty and the next key is tried, so displayName
            // "  " with name " Ann " gives "Ann".
            auto t = core::trim_unicode_space(it->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
    }
    return "You";
}

std::int64_t vode_group_size(const nlohmann::json& doc) {
    if (!doc.is_object()) return 0;
    auto it = doc.find("groupMembers");
    if (it == doc.end() || !it->is_array()) return 0;
    // Repeats are dropped by exact text: ["a", "a", "", 5, "b"] counts 2.
    std::set<std::string> seen;
    for (const auto& m : *it)
        if (m.is_string() && !m.get_ref<const std::string&>().empty()) seen.insert(m.get<std::string>());
    return static_cast<std::int64_t>(seen.size());
}

}  // namespace ovik::storage
