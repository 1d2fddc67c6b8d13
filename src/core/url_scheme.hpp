#pragma once
// The scheme of a URL as curl's URL parser reads it (lower case). Any scheme parses, as in a
// browser's address bar, so that a caller can name the one it refuses; nothing when the text is
// not an absolute URL.
#include <optional>
#include <string>

namespace ovik::core {

std::optional<std::string> url_scheme(const std::string& url);

}  // namespace ovik::core
