// The sanitizer pass's reading of a started program's reports (support/child_reports.hpp):
// a real instrumented child writes them where its options say, and each fault it meets is
// judged as one, a leak only when no suppression covers it.
#ifdef OVIK_SANITIZER_FAULT
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_reports.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace ovik::test {
namespace {

int run_fault(const std::string& mode) {
    std::string program = OVIK_SANITIZER_FAULT;
    std::vector<char*> argv{program.data(), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ChildReports, EachFaultOfAChildIsJudgedAndACoveredLeakIsOnlyShown) {
    struct Case {
        const char* mode;
        bool suppressed;  // the leak suppressions name the program
        std::optional<std::string> fault;
        const char* shown;  // what the report holds
    };
    const Case cases[] = {
        {"overflow", false, "a memory error", "heap-buffer-overflow"},
        {"ub", false, "undefined behaviour", "signed integer overflow"},
        {"leak", false, "a memory leak", "64 byte(s) leaked"},
        {"leak", true, std::nullopt, "Suppressions used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.suppressed ? ", suppressed" : ""));
        ScratchDir dir;
        const std::string suppressions = (dir / "lsan.supp").string();
        std::ofstream(suppressions) << "# Known, and not ours.\nleak:sanitizer-fault\n";
        const ScopedEnvVar ubsan("UBSAN_OPTIONS", child_ubsan_options(std::getenv("UBSAN_OPTIONS"), dir / "reports"));
        const ScopedEnvVar asan("ASAN_OPTIONS", child_asan_options(std::getenv("ASAN_OPTIONS"), dir / "reports"));
        const ScopedEnvVar lsan("LSAN_OPTIONS", c.suppressed ? std::optional("suppressions=" + suppressions) : std::nullopt);
        std::filesystem::create_directory(dir / "reports");
        const int code = run_fault(c.mode);
        EXPECT_EQ(code != 0, c.fault.has_value()) << code;
        const auto reports = child_reports_in(dir / "reports");
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports[0].fault, c.fault) << reports[0].text;
        EXPECT_NE(reports[0].text.find(c.shown), std::string::npos) << reports[0].text;
    }
    // A clean run leaves no report at all.
    ScratchDir dir;
    const ScopedEnvVar ubsan("UBSAN_OPTIONS", child_ubsan_options(std::getenv("UBSAN_OPTIONS"), dir.path()));
    const ScopedEnvVar asan("ASAN_OPTIONS", child_asan_options(std::getenv("ASAN_OPTIONS"), dir.path()));
    EXPECT_EQ(run_fault("none"), 0);
    EXPECT_TRUE(child_reports_in(dir.path()).empty());
}

}  // namespace
}  // namespace ovik::test
#endif
