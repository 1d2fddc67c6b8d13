#pragma once
// The running version: set once by the setup hook, read by the HTTP clients' user agent and
// other reporters. Kept in core so that core's HTTP client needs nothing from the shell.
#include <string>

namespace ovik::core {

// The version compiled into the program; readers see it until the setup hook sets one.
inline constexpr const char* kBuiltInVersion = "1.1.5";

// Records the running version once; later sets are dropped.
void set_app_version(const std::string& version);
// The running version, or kBuiltInVersion before it was set.
std::string app_version();

}  // namespace ovik::core
