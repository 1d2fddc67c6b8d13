#pragma once
// The running executable's full path as text.
#include <optional>
#include <string>

namespace ovik::platform {

// The target of /proc/self/exe; nothing when the system cannot name it.
std::optional<std::string> current_exe_text();

}  // namespace ovik::platform
