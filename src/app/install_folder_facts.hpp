#pragma once
// Whether a folder belongs to the system rather than to one account: the package manager's
// folders, a file a dpkg package owns, a file system root or a mount point. A grant to the
// user there would be overwritten by the next package update, or reach far beyond the program.
#include <filesystem>
#include <optional>
#include <string>

namespace ovik::app {

// Where the facts are read; tests point them at files of their own.
struct SystemFolders {
    std::filesystem::path dpkg_info = "/var/lib/dpkg/info";  // each package's "*.list" of files
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// `folder` an absolute path without a trailing "/"; `program` the file in it.
bool folder_is_system(const std::string& folder, const std::string& program, const SystemFolders& where = {});

// Whether a dpkg package lists `path` among its files.
bool dpkg_owns(const std::string& path, const std::filesystem::path& dpkg_info);
// The name of the package that lists it (its list file's name, less any ":arch"), or none.
std::optional<std::string> dpkg_owner(const std::string& path, const std::filesystem::path& dpkg_info);

}  // namespace ovik::app
