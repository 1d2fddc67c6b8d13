/*
 * Collects the copies of the program that can be found on this machine, folds entries that name
 * one path, and renders the result as JSON. Candidates are gathered in a fixed order: the running
 * executable, the package manager's records, then folders named by environment variables. The
 * order matters, because the merge keeps the first entry of a path and later ones only fill its
 * gaps.
 */
#include "app/installs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "platform/current_exe.hpp"

namespace ovik::app {
namespace {

// Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns give 12,345. A failed stat or
// a time before 1970 gives no value.
std::optional<std::int64_t> modified_ms(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only the text is compared, so "/opt/a/" and "/opt/a" match, while a link and its target stay two
// copies.
std::string copy_key(std::string exe) {
    while (!exe.empty() && (exe.back() == '/' || exe.back() == '\\')) exe.pop_back();
    return exe;  // folders here are case-sensitive: compared as they are
}

}  // namespace

std::vector<InstallCopy> merge_install_copies(std::vector<InstallCopy> copies) {
    std::vector<InstallCopy> kept;
    for (auto& c : copies) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const InstallCopy& k) { return copy_key(k.exe) == copy_key(c.exe); });
        if (it == kept.end()) {
            kept.push_back(std::move(c));
            continue;
        }
        it->registered = it->registered || c.registered;
        it->current = it->current || c.current;
        // The running copy comes first and brings its own version, so a package record for the
        // same path adds its registered flag but does not replace that version.
        if (!it->version) it->version = c.version;
        if (!it->modified) it->modified = c.modified;
    }
    return kept;
}

InstallCopies find_install_copies(const std::optional<std::string>& running_exe, const PackageRecords& where) {
    InstallCopies found;
    std::vector<InstallCopy> copies;
    if (running_exe) {
        // Both slashes are part of the match: "/src/Build/app" counts, "/src/rebuild/app" does
        // not.
        found.dev = core::ascii_lower(*running_exe).find("/build/") != std::string::npos;
        copies.push_back({*running_exe, core::app_version(), false, true, modified_ms(*running_exe)});
    }
    for (auto& program : registered_programs(where))
        copies.push_back({program.exe, std::move(program.version), true, false, modified_ms(program.exe)});
    for (const char* var : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
        const char* value = std::getenv(var);
        if (!value) continue;
        for (const char* name : {"qel-vode.exe", "ovik-vode.exe"}) {
            const std::string path = std::string(value) + "/Qel Vevu/" + name;
            if (is_file(path)) copies.push_back({path, std::nullopt, false, false, modified_ms(path)});
        }
    }
    found.copies = merge_install_copies(std::move(copies));
    return found;
}

nlohmann::ordered_json install_copies_json(const InstallCopies& found) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : found.copies) {
        nlohmann::ordered_json j;
        j["exe"] = core::utf8_lossy(c.exe);
        // An unknown version or time is written as null, so the keys are present for every copy.
        j["version"] = c.version ? nlohmann::ordered_json(*c.version) : nlohmann::ordered_json(nullptr);
        j["registered"] = c.registered;
        j["current"] = c.current;
        j["modified"] = c.modified ? nlohmann::ordered_json(*c.modified) : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(j));
    }
    return {{"dev", found.dev}, {"copies", std::move(list)}};
}

nlohmann::ordered_json install_copies() { return install_copies_json(find_install_copies(platform::current_exe_text())); }

bool update_checks_disabled() {
    const char* raw = std::getenv("DISABLE_UPDATE_CHECKS");
    // A value that is not UTF-8 counts as unset. Words such as "no" or "off" do disable the
    // checks.
    if (!raw || !core::valid_utf8(raw)) return false;
    const std::string value = core::ascii_lower(std::string(core::trim_unicode_space(raw)));
    return !(value.empty() || value == "0" || value == "false");
}

std::nullptr_t play_update_available() { throw Error("Google Play is only on Android"); }

}  // namespace ovik::app
