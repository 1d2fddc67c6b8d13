#pragma once
// ASCII case folding for protocol names (schemes, hosts, header names, file extensions): only
// 'A'-'Z' change, every other byte is kept.
#include <string>
#include <string_view>

namespace ovik::core {

std::string ascii_lower(std::string_view s);

bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace ovik::core
