#pragma once
// One card row as the library lists it and as card_row_fields derives it from a document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::storage {

struct CardMeta {
    std::string id;
    std::string name;
    std::optional<std::string> char_name;
    std::string creator;
    std::string spec_source;
    bool favorite = false;
    std::optional<std::string> folder_id;
    std::int64_t updated_at = 0;
    std::int64_t created_at = 0;
    std::vector<std::string> tags;
    std::optional<std::int64_t> last_vode_at;
    std::int64_t vode_count = 0;
    std::optional<std::string> image;
    std::optional<std::string> notes;
    std::optional<nlohmann::json> features;  // an object with at least one member
    std::optional<std::string> ovik_id;
    std::optional<std::int64_t> ovik_version_id;  // kept in the row, never sent to the page
    std::optional<std::int64_t> ovik_version_num;
    std::optional<std::string> update_status;
    std::optional<std::int64_t> update_version_num;
    std::optional<std::string> auto_tag;
    std::optional<std::string> extras;
};

// The page's form: absent char_name, features, link fields, auto_tag and extras are left out;
// absent folder_id, last_vode_at, image and notes are null; an empty char_name or extras
// counts as absent.
void to_json(nlohmann::json& j, const CardMeta& m);

}  // namespace ovik::storage
