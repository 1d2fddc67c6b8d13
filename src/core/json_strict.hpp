#pragma once
// Reading JSON that came from outside (a peer, a stored file, the page) where a repeated key
// must not silently pick one of its values and where nesting must stay within what recursive
// code (copies, comparisons, dump()) can walk without exhausting the stack.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_rules.hpp"

namespace ovik::core {

// A key repeated within one object, where repeats are refused: "duplicate key \"{key}\"". Readers
// that answer a repeated key otherwise than other faults catch it by type.
class JsonDuplicateKey : public Error {
public:
    explicit JsonDuplicateKey(const std::string& key) : Error("duplicate key \"" + key + "\"") {}
};

// The document, or core::Error with one of: "duplicate key \"{key}\"" (JsonDuplicateKey), "recursion limit
// exceeded" (more than `max_depth` levels of arrays and objects), or the parser's description
// of the fault without the library's tag (as "syntax error while parsing value - ...").
nlohmann::json json_read_strict(std::string_view text, int max_depth = kStrictJsonDepth);
nlohmann::json json_read_strict(std::string_view text, JsonRepeats repeats, int max_depth = kStrictJsonDepth);
// The same, keeping the members in the order of the text.
nlohmann::ordered_json json_read_strict_ordered(std::string_view text, JsonRepeats repeats = JsonRepeats::Refuse,
                                                int max_depth = kStrictJsonDepth);
// The same, with a discarded value (is_discarded()) instead of the error, for readers that
// answer every unreadable text alike.
nlohmann::json json_read_strict_or_discarded(std::string_view text, JsonRepeats repeats = JsonRepeats::Refuse,
                                             int max_depth = kStrictJsonDepth);

// Bytes as the text the readers take.
inline std::string_view json_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ovik::core
