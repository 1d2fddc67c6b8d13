#pragma once
// UTF-8 checks and the lossy decode that replaces each invalid sequence with U+FFFD.
#include <string>
#include <string_view>

namespace ovik::core {

bool valid_utf8(std::string_view bytes);

// The text with each maximal invalid subpart (the Unicode "best practice" rule) replaced by
// one U+FFFD; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// True for the code points of Unicode's White_Space property (line ends included).
bool is_unicode_space(char32_t cp);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ovik::core
