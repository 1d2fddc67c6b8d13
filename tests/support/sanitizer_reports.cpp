// Compiled into every test program of the sanitizer build. An undefined-behaviour report ends
// the process that meets it (-fno-sanitize-recover); in the test program itself it goes to
// stderr, which ctest shows. The programs a test starts inherit a report folder of this process
// through UBSAN_OPTIONS (the sanitizers' log_path), since their stderr is often read by the test
// or dropped; at the end every report found there is printed, and an undefined-behaviour one
// fails the test program, and so the one test ctest ran in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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
        const char* inherited = std::getenv("UBSAN_OPTIONS");
        std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
        options += "halt_on_error=1:print_stacktrace=1:log_path=" + (dir_ / "report").string();
        ::setenv("UBSAN_OPTIONS", options.c_str(), 1);
    }

    void TearDown() override {
        if (dir_.empty()) return;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            std::ifstream in(entry.path());
            std::ostringstream text;
            text << in.rdbuf();
            const std::string report = text.str();
            // Where one runtime holds both sanitizers (clang), its memory reports come here too:
            // shown, not judged here.
            if (report.find("UndefinedBehaviorSanitizer") != std::string::npos || report.find("runtime error:") != std::string::npos)
                ADD_FAILURE() << "undefined behaviour in a child (" << entry.path().filename().string() << "):\n" << report;
            else
                std::cerr << "sanitizer report of a child (" << entry.path().filename().string() << "):\n" << report << "\n";
        }
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

// Registered before main; its SetUp runs before the first test starts a child.
[[maybe_unused]] ::testing::Environment* const child_reports = ::testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
