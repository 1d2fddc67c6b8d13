/*
 * Builds the path from the first of three environment variables that is set; with only
 * HOME=/home/u the base is /home/u/.local/share, and the identifier is appended.
 */
#include "platform/local_data_dir.hpp"

#include <cstdlib>

#include "platform/paths.hpp"

namespace ovik::platform {

std::optional<std::string> local_app_data_dir() {
    std::string base;
    if (const char* v = std::getenv("LOCALAPPDATA"))
        base = v;
    else if (const char* v = std::getenv("XDG_DATA_HOME"))
        base = v;
    else if (const char* v = std::getenv("HOME"))
        base = std::string(v) + "/.local/share";
    if (base.empty()) return std::nullopt;
    return base + "/" + kAppIdentifier;
}

}  // namespace ovik::platform
