#pragma once
// The operating system's own words for an errno, as the backup's errors show them.
#include <string>
#include <system_error>

namespace ovik::backup {

inline std::string os_message(int err) { return std::system_category().message(err); }

}  // namespace ovik::backup
