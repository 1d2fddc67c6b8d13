#include "app/install_folder_facts.hpp"

#include <fstream>
#include <sstream>
#include <string_view>

namespace ovik::app {
namespace {

// The package manager's folders (every top-level "lib*" folder too).
constexpr std::string_view kSystemRoots[] = {"/usr", "/bin", "/sbin", "/etc", "/var", "/boot", "/nix/store", "/snap"};

bool at_or_under(std::string_view folder, std::string_view root) {
    return folder == root || (folder.starts_with(root) && folder.size() > root.size() && folder[root.size()] == '/');
}

// "/lib", "/lib64", "/libx32/..." and the like: the first component begins with "lib".
bool under_lib(std::string_view folder) { return folder.substr(0, folder.find('/', 1)).starts_with("/lib"); }

// mountinfo writes a space, tab, newline and backslash in a path as "\ooo".
std::string mount_path(const std::string& escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size()) {
            const std::string digits = escaped.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += escaped[i];
    }
    return out;
}

bool is_mount_point(const std::string& folder, const std::filesystem::path& mountinfo) {
    std::ifstream in(mountinfo);
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point ...
        std::istringstream words(line);
        std::string id, parent, dev, root, point;
        if (words >> id >> parent >> dev >> root >> point && mount_path(point) == folder) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> dpkg_owner(const std::string& path, const std::filesystem::path& dpkg_info) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dpkg_info, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
            if (line == path) {
                const std::string name = it->path().stem().string();
                return name.substr(0, name.find(':'));
            }
    }
    return std::nullopt;
}

bool dpkg_owns(const std::string& path, const std::filesystem::path& dpkg_info) {
    return dpkg_owner(path, dpkg_info).has_value();
}

bool folder_is_system(const std::string& folder, const std::string& program, const SystemFolders& where) {
    if (folder.empty() || folder == "/") return true;
    for (const auto root : kSystemRoots)
        if (at_or_under(folder, root)) return true;
    if (under_lib(folder)) return true;
    if (is_mount_point(folder, where.mountinfo)) return true;
    return dpkg_owns(program, where.dpkg_info);
}

}  // namespace ovik::app
