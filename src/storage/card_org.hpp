#pragma once
// The organisation fields (folder, favourite, tags, notes) between a card's row and its
// document: the row is their authority, and a loaded document is given the row's values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::storage {

// A `tags` column value as a list: split at ',', each piece trimmed, empty pieces dropped;
// NULL gives no tags.
std::vector<std::string> tags_split(const std::optional<std::string>& column);

// The tags text form of the `tags` column: the list joined with ",".
std::string tags_join(const std::vector<std::string>& tags);

// The text elements of `tags` (a document's tags value, any JSON) with `tag` appended, cleaned
// by dedup_tags.
nlohmann::json tags_add_one(const nlohmann::json& tags, const std::string& tag);

// Writes the row's organisation into the document's `org` (made an object first when it is
// not one). Notes: the row's when given, else the document's own text, else null.
void card_org_merge(nlohmann::json& doc, const std::optional<std::string>& folder_id, bool favorite,
                    const std::vector<std::string>& tags, const std::optional<std::string>& notes);

// The folder a page's folder id means: "__unfiled__" is none.
std::optional<std::string> folder_choice(std::optional<std::string> folder_id);

}  // namespace ovik::storage
