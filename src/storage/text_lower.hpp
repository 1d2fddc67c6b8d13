#pragma once
// Full Unicode lower-casing of UTF-8 text (special and context-dependent mappings included).
#include <string>
#include <string_view>

namespace ovik::storage {

std::string text_lower(std::string_view text);

}  // namespace ovik::storage
