#pragma once
// The copies of the program found on this machine, and the page's questions about how this
// copy is updated. The "registered" copy is the one the package manager's record lists
// (install_records.hpp), updates' target; the running copy is /proc/self/exe, and a build
// folder's copy counts as a development build.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/install_records.hpp"

namespace ovik::app {

struct InstallCopy {
    std::string exe;
    std::optional<std::string> version;
    bool registered = false;
    bool current = false;
    std::optional<std::int64_t> modified;  // ms since 1970 of the program file
};

struct InstallCopies {
    bool dev = false;
    std::vector<InstallCopy> copies;
};

// The running copy (when its path is known) first, then the registered ones, then the default
// folders' copies, each path once (duplicates folded: flags OR-ed, the first known version and
// time kept).
InstallCopies find_install_copies(const std::optional<std::string>& running_exe, const PackageRecords& where = {});
nlohmann::ordered_json install_copies();
nlohmann::ordered_json install_copies_json(const InstallCopies& found);

// Folds copies that name one path (trailing separators aside).
std::vector<InstallCopy> merge_install_copies(std::vector<InstallCopy> copies);

// DISABLE_UPDATE_CHECKS holds a value other than empty, "0" or "false" (trimmed, ASCII
// lower-cased).
bool update_checks_disabled();
std::nullptr_t play_update_available();

}  // namespace ovik::app
