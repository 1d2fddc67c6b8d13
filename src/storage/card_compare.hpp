#pragma once
// Whether a card's new version differs from the stored one in what the user wrote: older
// shapes of some fields, paragraph order, tags and missing-versus-empty values are no edit,
// and neither is a change of the companion-site version.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::storage {

using Json = nlohmann::json;

// null, false, "", [] and objects whose members are all empty; numbers never are.
bool json_is_empty(const Json& value);

// A value as plain text: null and booleans "", numbers in decimal, texts themselves, arrays and
// objects (member values in key order) their non-blank parts joined by a blank line.
std::string json_text(const Json& value);

// JSON equality with numbers compared by kind and value: an integer never equals a float.
bool json_equal(const Json& a, const Json& b);

// Deep equality in which a missing member equals null, empty values equal one another and an
// integer never equals a float.
bool same_content(const Json& first, const Json& second);

// The text with its "\n\n"-separated paragraphs sorted bytewise.
std::string paragraphs_sorted(std::string_view text);

// A copy of the document's `data` (null when missing) without `metadata.tags`.
Json card_data_without_tags(const Json& doc);

// True when the content changed from `previous` (the stored version, the one converted from
// legacy shapes) to `next`. Works on copies; never fails.
bool card_content_changed(const Json& previous, const Json& next);

}  // namespace ovik::storage
