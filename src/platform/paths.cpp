#include "platform/paths.hpp"

#include <cstdlib>

namespace ovik::platform {

std::filesystem::path data_base_dir() {
    if (const char* v = std::getenv("LOCALAPPDATA")) return v;
    if (const char* v = std::getenv("XDG_DATA_HOME")) return v;
    if (const char* v = std::getenv("HOME")) return std::filesystem::path(v) / ".local/share";
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path app_data_dir() { return data_base_dir() / kAppIdentifier; }

}  // namespace ovik::platform
