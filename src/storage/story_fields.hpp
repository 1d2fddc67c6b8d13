#pragma once
// The `stories` row of a story document, as the story save and the backup restore take it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::storage {

struct StoryFields {
    std::string id;
    std::string name;
    std::int64_t page_count = 0;
    std::string source_kind;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// "story has no id" unless `id` is non-empty text; nothing for a draft (no pages and no
// non-empty outline). Missing times are the current time.
std::optional<StoryFields> story_fields(const nlohmann::json& doc);

}  // namespace ovik::storage
