#pragma once
// Guest personas: the trimming every persona from a guest goes through, and the check of its
// picture.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "multiplayer/host/records.hpp"

namespace ovik::multiplayer {

// The picture of a data URI ("data:" + image/png|jpeg|webp + ";base64," + at most 349,529
// characters of padded standard base64 decoding to at most 262,144 bytes), or nothing.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> data_uri_picture(std::string_view text);

// The persona with its name cleaned (control characters dropped, trimmed, 64 characters) and
// at most 20 dialogue lines; or the word "persona" (empty name, over 65,536 bytes of text) or
// "avatar" (a picture that does not pass data_uri_picture).
std::variant<Persona, std::string> mp_persona_sanitize(Persona p);

// Control characters (U+0000-U+001F, U+007F-U+009F) removed, keeping line feeds when asked.
std::string strip_controls(std::string_view text, bool keep_line_feed);

}  // namespace ovik::multiplayer
