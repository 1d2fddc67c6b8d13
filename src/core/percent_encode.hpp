#pragma once
// Percent-encoding a text for a URL's path segment or query value.
#include <string>
#include <string_view>

namespace ovik::core {

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay; every other byte becomes %XX (upper case).
std::string url_percent_encode(std::string_view text);

}  // namespace ovik::core
