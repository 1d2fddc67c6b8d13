#pragma once
// Reading JSON that came from outside (a peer, a stored file, the page) where a repeated key
// must not silently pick one of its values and where nesting must stay within what recursive
// code (copies, comparisons, dump()) can walk without exhausting the stack.
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::core {

inline constexpr int kStrictJsonDepth = 128;

// The document, or core::Error with one of: "duplicate key \"{key}\"", "recursion limit
// exceeded" (more than `max_depth` levels of arrays and objects), or the parser's description
// of the fault without the library's tag (as "syntax error while parsing value - ...").
nlohmann::json json_read_strict(std::string_view text, int max_depth = kStrictJsonDepth);

}  // namespace ovik::core
