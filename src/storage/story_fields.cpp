/*
 * Reads a story document into its row values: a bad id throws, a draft gives nothing, and other
 * members of the wrong type fall back to defaults.
 */
#include "storage/story_fields.hpp"

#include "core/clock.hpp"
#include "core/error.hpp"

namespace ovik::storage {

std::optional<StoryFields> story_fields(const nlohmann::json& doc) {
    auto get = [&doc](const char* key) -> const nlohmann::json* {
        // A document that is not an object finds no member and so ends in "story has no id".
        if (!doc.is_object()) return nullptr;
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    const auto* id = get("id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) throw Error("story has no id");
    StoryFields f;
    f.id = id->get<std::string>();
    const auto* pages = get("pages");
    f.page_count = pages && pages->is_array() ? static_cast<std::int64_t>(pages->size()) : 0;
    const auto* outline = get("outline");
    if (f.page_count == 0 && !(outline && outline->is_array() && !outline->empty())) return std::nullopt;
    // Read once, so a story lacking both times gets the same value for each.
    const auto now = static_cast<std::int64_t>(core::now_secs());
    const auto* name = get("name");
    f.name = name && name->is_string() ? name->get<std::string>() : std::string();
    const auto* source = get("source");
    f.source_kind = "plot";
    if (source && source->is_object()) {
        auto k = source->find("kind");
        if (k != source->end() && k->is_string()) f.source_kind = k->get<std::string>();
    }
    auto whole = [&](const char* key) {
        const auto* v = get(key);
        if (v && v->is_number_integer()) {
            // Such a value would not fit the signed column type: 9223372036854775808 gives the
            // current time instead. Fractions such as 1.5 never reach this test and get it as
            // well.
            if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return now;
            return v->get<std::int64_t>();
        }
        return now;
    };
    f.created_at = whole("createdAt");
    f.updated_at = whole("updatedAt");
    return f;
}

}  // namespace ovik::storage
