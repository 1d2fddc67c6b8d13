#pragma once
// The sanitizer reports of the programs a test started, read from the report folder their
// options name (sanitizer_reports.cpp), each with the fault it shows. A fault fails the test;
// a report without one (the leak suppressions a clean exit used) is only shown.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ovik::test {

// The sanitizers' options for a started program: `inherited`, then the report folder. The
// undefined-behaviour options (which UBSan reads, and one runtime holding both sanitizers
// too) halt and show the stack; the address sanitizer's options name only the folder, for a
// runtime of its own (g++'s), which reads no other.
inline std::string child_ubsan_options(const char* inherited, const std::filesystem::path& dir) {
    std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    return options + "halt_on_error=1:print_stacktrace=1:log_path=" + (dir / "report").string();
}
inline std::string child_asan_options(const char* inherited, const std::filesystem::path& dir) {
    std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    return options + "log_path=" + (dir / "report").string();
}

// The fault a report shows: undefined behaviour, a memory error (an overflow, a use after
// free, a crash the address sanitizer caught), or a leak that no suppression covered (a
// covered one prints only the suppressions it used).
inline std::optional<std::string> report_fault(const std::string& report) {
    if (report.find("UndefinedBehaviorSanitizer") != std::string::npos || report.find("runtime error:") != std::string::npos)
        return "undefined behaviour";
    if (report.find("ERROR: LeakSanitizer") != std::string::npos) return "a memory leak";
    if (report.find("ERROR: AddressSanitizer") != std::string::npos) return "a memory error";
    return std::nullopt;
}

struct ChildReport {
    std::string file;  // report.<pid>
    std::string text;
    std::optional<std::string> fault;
};

inline std::vector<ChildReport> child_reports_in(const std::filesystem::path& dir) {
    std::vector<ChildReport> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        out.push_back({entry.path().filename().string(), text.str(), std::nullopt});
        out.back().fault = report_fault(out.back().text);
    }
    return out;
}

}  // namespace ovik::test
