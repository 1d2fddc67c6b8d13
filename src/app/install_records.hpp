#pragma once
// The package manager's record of this program, the counterpart here of the installer's
// uninstall entry: the program file that the installed package lists is the copy updates go
// to, with the package's version. dpkg's record is read from its files (each package's list of
// files, and its stanza in the status file), rpm's asked of rpm. Nothing is cached: every call
// reads again.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevated_run.hpp"

namespace ovik::app {

// The package this program is installed from, and the name of the program file in it.
inline constexpr const char* kPackageName = "qel-vevu";
inline constexpr const char* kPackageProgramName = "qel-vevu";

// Where the records are read; tests point them at files and programs of their own.
struct PackageRecords {
    std::filesystem::path dpkg_info = "/var/lib/dpkg/info";      // each package's "<name>[:<arch>].list"
    std::filesystem::path dpkg_status = "/var/lib/dpkg/status";  // each package's stanza
    std::filesystem::path rpm = platform::system_program("rpm");  // a bare name: no rpm here
};

struct RegisteredProgram {
    std::string exe;  // the real path: links resolved, as the running program's own path is
    std::optional<std::string> version;
};

// Each listed file named kPackageProgramName that is an executable file (not a folder, not
// the package's documentation of that name), dpkg's first, then rpm's; none where neither
// holds the package.
std::vector<RegisteredProgram> registered_programs(const PackageRecords& where);

}  // namespace ovik::app
