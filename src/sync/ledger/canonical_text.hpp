#pragma once
// The canonical text and content hash of a value given as JSON text, taken in one pass over
// the text without building a tree: the same bytes as the writer over the tree the strict
// reader would build from that text, and the same refusals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.hpp"

namespace ovik::sync {

// The members of a text's outermost object as they stand in the text, in their order (repeats
// kept): the name with its quotes, and the whole member from the name's opening quote to the
// end of its value.
struct TopMember {
    std::string_view name;
    std::string_view text;
};
struct TopMembers {
    bool object = false;  // the text is an object
    std::vector<TopMember> members;
    // That object's text without the members called `name`: "{", the others as they stand
    // joined by commas, "}". None when the text is no object, or when a member's name holds an
    // escape (it may spell `name` another way).
    std::optional<std::string> text_without(std::string_view name) const;
};

// The canonical text of `text`; none where the strict reader refuses it (a fault of syntax or
// UTF-8, a NUL byte, nesting beyond `max_depth`, or a repeated key under JsonRepeats::Refuse).
std::optional<std::string> canonical_json_of_text(std::string_view text,
                                                  core::JsonRepeats repeats = core::JsonRepeats::Refuse,
                                                  int max_depth = core::kStrictJsonDepth);

// Lower-case hex SHA-256 of that canonical text, never held whole; none as above. With `top`,
// the same pass notes the members of the outermost object there (views into `text`).
std::optional<std::string> content_hash_of_text(std::string_view text,
                                                core::JsonRepeats repeats = core::JsonRepeats::Refuse,
                                                int max_depth = core::kStrictJsonDepth, TopMembers* top = nullptr);

}  // namespace ovik::sync
