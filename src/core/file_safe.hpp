#pragma once
// The file-name-safe form of a text: ASCII letters, digits, '-', '.' and '_' kept, every other
// character (one Unicode scalar value, whatever its length in UTF-8) replaced by one '_'.
#include <string>
#include <string_view>

namespace ovik::core {

// Appends the safe form of `text` to `out`. A byte that does not start a well-formed UTF-8
// sequence counts as one character.
void file_safe_push(std::string_view text, std::string& out);

}  // namespace ovik::core
