#pragma once
// New identifiers of stored items.
#include <string>

namespace ovik::core {

// 16 random bytes as 32 lower-case hex digits.
std::string new_id();

}  // namespace ovik::core
