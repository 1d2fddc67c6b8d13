#include "platform/paths.hpp"

#include <glib.h>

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

std::vector<std::string> documents_dirs() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("XDG_DOCUMENTS_DIR"); v != nullptr && *v == '/') out.emplace_back(v);
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); d != nullptr && *d == '/') out.emplace_back(d);
    const char* home = std::getenv("HOME");
    out.push_back(std::string(home != nullptr && *home == '/' ? home : "") + "/Documents");
    return out;
}

}  // namespace ovik::platform
