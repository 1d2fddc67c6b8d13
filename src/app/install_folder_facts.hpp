#pragma once
// Whether a folder belongs to the system rather than to one account: the package manager's
// folders, a shared root (/opt, /home, ...) itself, a file a dpkg or rpm package owns, a file
// system root or a mount point. A grant to the user there would be overwritten by the next
// package update, or reach far beyond the program.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/elevated_run.hpp"

namespace ovik::app {

// Where the facts are read; tests point them at files and programs of their own.
struct SystemFolders {
    std::filesystem::path dpkg_info = "/var/lib/dpkg/info";  // each package's "*.list" of files
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path rpm = platform::system_program("rpm");  // a bare name: no rpm here
};

// `folder` an absolute path without a trailing "/"; `program` the file in it.
bool folder_is_system(const std::string& folder, const std::string& program, const SystemFolders& where = {});

// The name of the dpkg package that lists `path` among its files (its list file's name, less
// any ":arch"), or none. Read once per run for each path and list folder: the scan reads every
// package's list (tens of milliseconds with a thousand packages), and the synchronous commands
// that ask run on the main strand.
std::optional<std::string> dpkg_owner(const std::string& path, const std::filesystem::path& dpkg_info);
bool dpkg_owns(const std::string& path, const std::filesystem::path& dpkg_info);
// Whether an rpm package owns `path` ("rpm -qf"), asked once per run for each path too.
bool rpm_owns(const std::string& path, const std::filesystem::path& rpm);

}  // namespace ovik::app
