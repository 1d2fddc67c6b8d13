#pragma once
// The canonical text and content hash of a value given as JSON text, taken in one pass over
// the text without building a tree: the same bytes as the writer over the tree the strict
// reader would build from that text, and the same refusals.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"

namespace ovik::sync {

// The canonical text of `text`; none where the strict reader refuses it (a fault of syntax or
// UTF-8, a NUL byte, nesting beyond `max_depth`, or a repeated key under JsonRepeats::Refuse).
std::optional<std::string> canonical_json_of_text(std::string_view text,
                                                  core::JsonRepeats repeats = core::JsonRepeats::Refuse,
                                                  int max_depth = core::kStrictJsonDepth);

// Lower-case hex SHA-256 of that canonical text, never held whole; none as above.
std::optional<std::string> content_hash_of_text(std::string_view text,
                                                core::JsonRepeats repeats = core::JsonRepeats::Refuse,
                                                int max_depth = core::kStrictJsonDepth);

}  // namespace ovik::sync
