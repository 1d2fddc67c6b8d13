// Compiled into every test program of the sanitizer build. An undefined-behaviour report ends
// the process that meets it (-fno-sanitize-recover), as a memory error does; in the test program
// itself it goes to stderr, which ctest shows. The programs a test starts inherit a report
// folder of this process through the sanitizers' options (log_path), since their stderr is
// often read by the test or dropped, and a test may well tolerate a child's death; at the end
// every report found there is printed, and one that shows a fault (child_reports.hpp: undefined
// behaviour, a memory error, a leak no suppression covers) fails the test program, and so the
// one test ctest ran in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/child_reports.hpp"

// The test program's own options, when it runs without the test script's environment.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace {

class ChildReports : public ::testing::Environment {
public:
    // Here, not in the constructor: a listing of the tests (ctest's discovery) leaves no folder.
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ovik-sanitizer-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir_ = tmpl;
        // Read once at each child's start; this process parsed its own before main.
        ::setenv("UBSAN_OPTIONS", ovik::test::child_ubsan_options(std::getenv("UBSAN_OPTIONS"), dir_).c_str(), 1);
        ::setenv("ASAN_OPTIONS", ovik::test::child_asan_options(std::getenv("ASAN_OPTIONS"), dir_).c_str(), 1);
    }

    void TearDown() override {
        if (dir_.empty()) return;
        for (const auto& report : ovik::test::child_reports_in(dir_)) {
            if (report.fault)
                ADD_FAILURE() << *report.fault << " in a child (" << report.file << "):\n" << report.text;
            else
                std::cerr << "sanitizer report of a child (" << report.file << "):\n" << report.text << "\n";
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

// Registered before main; its SetUp runs before the first test starts a child.
[[maybe_unused]] ::testing::Environment* const child_reports = ::testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
