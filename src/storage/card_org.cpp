/*
 * Converts tags between column text and lists, and writes a row's organisation values into a
 * document's `org` object. Tag lists from a document pass through dedup_tags, which keeps commas
 * out of single tags.
 */
#include "storage/card_org.hpp"

#include "core/utf8.hpp"
#include "storage/card_fields.hpp"

namespace ovik::storage {

std::vector<std::string> tags_split(const std::optional<std::string>& column) {
    std::vector<std::string> out;
    if (!column) return out;
    std::string_view rest(*column);
    for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma substr takes the whole rest, so the last piece is handled like
        // the others: "a, ,b" gives "a" and "b".
        const std::string_view piece = core::trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Nothing is escaped, so a tag holding a comma would come back from tags_split as two.
std::string tags_join(const std::vector<std::string>& tags) {
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += tags[i];
    }
    return out;
}

nlohmann::json tags_add_one(const nlohmann::json& tags, const std::string& tag) {
    std::vector<std::string> list;
    // A value that is not an array counts as no tags, leaving the new one alone in the list.
    if (tags.is_array())
        for (const auto& t : tags)
            if (t.is_string()) list.push_back(t.get<std::string>());
    list.push_back(tag);
    return dedup_tags(list);
}

void card_org_merge(nlohmann::json& doc, const std::optional<std::string>& folder_id, bool favorite,
                    const std::vector<std::string>& tags, const std::optional<std::string>& notes) {
    // operator[] with a key throws on arrays and scalars, so the document is made an object before
    // `org` is taken by reference.
    if (!doc.is_object()) doc = nlohmann::json::object();
    auto& org = doc["org"];
    if (!org.is_object()) org = nlohmann::json::object();
    org["folder_id"] = folder_id ? nlohmann::json(*folder_id) : nlohmann::json(nullptr);
    org["favorite"] = favorite;
    org["tags"] = tags;
    if (notes) {
        org["notes"] = *notes;
    } else {
        // Without row notes, text already in the document stays; a missing or non-text value
        // becomes null, so the key exists either way.
        auto it = org.find("notes");
        if (it == org.end() || !it->is_string()) org["notes"] = nullptr;
    }
}

std::optional<std::string> folder_choice(std::optional<std::string> folder_id) {
    if (folder_id && *folder_id == "__unfiled__") return std::nullopt;
    return folder_id;
}

}  // namespace ovik::storage
