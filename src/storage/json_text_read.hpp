#pragma once
// Reading a JSON document the page sent or a blob held. Nesting is capped so that a hostile
// document cannot exhaust the stack of the recursive code that walks, compares or writes it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_rules.hpp"

namespace ovik::storage {

inline constexpr int kJsonDepthLimit = core::kStrictJsonDepth;

// Fails with the reader's description of the fault (without the library's tag), or with
// "recursion limit exceeded" past kJsonDepthLimit levels of nesting.
nlohmann::json json_read(std::string_view text);

// Compact JSON with object keys in ascending byte order; invalid UTF-8 that reached a text
// through the database is replaced rather than failing the write.
std::string json_write(const nlohmann::json& value);

}  // namespace ovik::storage
