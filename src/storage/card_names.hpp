#pragma once
// The name a list shows for a card whose stored display name holds "{{...}}" macros: the page
// evaluates macros itself, the back end only shows a plain form in its own replies.
#include <optional>
#include <string>
#include <string_view>

namespace ovik::storage {

// The name without every span from "{{" to the next "}}" (both kept when unmatched). Untrimmed.
std::string card_shown_name_macros(std::string_view name);

// A name without "{{" unchanged; else the trimmed plain name when it is not blank; else the
// macro-free name, trimmed.
std::string shown_name(std::string_view name, const std::optional<std::string>& plain_name);

}  // namespace ovik::storage
