#include "app/install_folder_facts.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/child_launch.hpp"

namespace ovik::app {
namespace {

// The package manager's folders (every top-level "lib*" folder too).
constexpr std::string_view kSystemRoots[] = {"/usr", "/bin", "/sbin", "/etc", "/var", "/boot", "/nix/store", "/snap"};
// Folders every account's programs share: a program run straight from one would be handed all
// of the others in it. What lies below them is one program's or one person's. (/var/tmp lies
// under /var.)
constexpr std::string_view kSharedRoots[] = {"/opt", "/home", "/srv", "/root", "/mnt", "/run", "/media", "/tmp"};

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
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, std::optional<std::string>> known;
    const std::pair<std::string, std::string> key{path, dpkg_info.string()};
    std::lock_guard hold(lock);
    if (const auto it = known.find(key); it != known.end()) return it->second;
    std::optional<std::string>& owner = known[key];
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dpkg_info, ec), end; !owner && !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
            if (line == path) {
                const std::string name = it->path().stem().string();
                owner = name.substr(0, name.find(':'));
                break;
            }
    }
    return owner;
}

bool dpkg_owns(const std::string& path, const std::filesystem::path& dpkg_info) {
    return dpkg_owner(path, dpkg_info).has_value();
}

bool rpm_owns(const std::string& path, const std::filesystem::path& rpm) {
    if (!rpm.is_absolute() || !path.starts_with('/')) return false;
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, bool> known;
    const std::pair<std::string, std::string> key{path, rpm.string()};
    std::lock_guard hold(lock);
    if (const auto it = known.find(key); it != known.end()) return it->second;
    // Exit code 0 when a package owns the file, 1 otherwise; an absolute path is no option.
    const platform::Launched child = platform::launch_child({rpm.string(), {"-qf", "--quiet", path}});
    return known[key] = child.error == 0 && platform::wait_child(child.pid) == 0;
}

bool folder_is_system(const std::string& folder, const std::string& program, const SystemFolders& where) {
    if (folder.empty() || folder == "/") return true;
    for (const auto root : kSystemRoots)
        if (at_or_under(folder, root)) return true;
    for (const auto root : kSharedRoots)
        if (folder == root) return true;
    if (under_lib(folder)) return true;
    if (is_mount_point(folder, where.mountinfo)) return true;
    return dpkg_owns(program, where.dpkg_info) || rpm_owns(program, where.rpm);
}

}  // namespace ovik::app
