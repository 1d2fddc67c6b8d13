#pragma once
// Row values derived from a card document: the shown name and the other list columns, the
// search text, the three searched text fields, the feature flags, the extras labels, the
// companion-site link and the tag normaliser. Plain functions on JSON; none fails.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/card_meta.hpp"

namespace ovik::storage {

using Json = nlohmann::json;

// The row of a whole card document (reads the clock for the two times).
CardMeta card_row_fields(const Json& doc, const std::optional<std::string>& folder_id,
                         const std::optional<std::string>& image, const std::optional<std::string>& auto_tag);

// Every non-blank text field of the card, trimmed, one per line (whole document).
std::string card_search_text(const Json& doc);

// (description, personality, scenario) of the `data` object, untrimmed.
std::tuple<std::string, std::string, std::string> card_text_fields(const Json& data);

// `metadata.features` of `data` as compact JSON when it is a non-empty object, else "{}".
std::string card_features_text(const Json& data);

// "art", "gens", "art,gens" or "" for the `data` object.
std::string card_extras(const Json& data);

struct CardSiteFields {
    std::optional<std::string> ovik_id;  // lower-cased UUID
    std::optional<std::int64_t> version_id;
    std::optional<std::int64_t> version_num;
};

// The companion-site link of a whole document; all absent when the id is missing or malformed.
CardSiteFields card_site_fields(const Json& doc);

// Commas become spaces, white space runs shrink to one space, empties and exact repeats go.
std::vector<std::string> dedup_tags(const std::vector<std::string>& tags);

}  // namespace ovik::storage
