#pragma once
// Markup reduced to lines of text, and the cap on what one attachment brings to the prompt.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik::extract {

inline constexpr std::size_t kTextCap = 400'000;  // characters (Unicode scalar values)
inline constexpr std::string_view kTruncationMarker = "\n\n[\u2026 file truncated \u2014 too long to attach in full]";

// The paragraph's closing tag becomes a line feed, tags go, the six basic entities are decoded
// in order, lines are trimmed and empty ones dropped, joined by single line feeds.
std::string xml_to_text(std::string_view markup, std::string_view paragraph);

// The first kTextCap characters and the marker when the text is longer; else unchanged.
std::string cap_attachment_text(std::string text);

// The number of characters of valid UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace ovik::extract
