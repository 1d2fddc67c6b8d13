#pragma once
// Writing JSON text piece by piece, byte for byte as the answer path's dump() writes the same
// value (compact, UTF-8 kept as it is, control characters escaped in lower-case hex, invalid
// UTF-8 replaced by U+FFFD): for large answers written straight from their rows.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::storage {

// (A text value is core::json_string_append.)
void json_text_int(std::string& out, std::int64_t value);
void json_text_bool(std::string& out, bool value);
// Any value, through dump() itself.
void json_text_value(std::string& out, const nlohmann::json& value);

}  // namespace ovik::storage
