#pragma once
// Unicode case mapping and normalisation through ICU (valid UTF-8 in, valid UTF-8 out). The
// temporary copies are zeroed, so secret texts may pass through.
#include <string>
#include <string_view>

namespace ovik::core {

// Full lower-case mapping (special and context-dependent mappings included).
std::string unicode_lower(std::string_view text);
std::string unicode_nfkd(std::string_view text);

}  // namespace ovik::core
