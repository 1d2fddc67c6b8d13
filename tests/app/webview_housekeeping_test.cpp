/*
 * Runs the WebView housekeeping on real files and against a counting shell. One test fills a crash
 * report folder under the temp directory and checks what a deletion leaves; the other lets the
 * periodic cache clear run on a live runtime and reads the shell's counter. The shell is declared
 * outside the block, so its counter can still be read once the application and the runtime are
 * destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "app/webview_housekeeping.hpp"
#include "support/recording_shell.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WebviewHousekeeping, CrashReportsAreDeletedAndOtherEntriesStay) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("housekeeping-" + std::to_string(::getpid()));
    const fs::path reports = dir / "EBWebView" / "Crashpad" / "reports";
    fs::create_directories(reports / "a-folder");
    for (const char* name : {"one.dmp", "two.dmp", "three.dmp"}) std::ofstream(reports / name) << "crash";

    ovik::app::delete_crash_reports(dir);
    EXPECT_FALSE(fs::exists(reports / "one.dmp"));
    EXPECT_FALSE(fs::exists(reports / "three.dmp"));
    EXPECT_TRUE(fs::exists(reports / "a-folder"));  // only files go

    fs::remove_all(dir);
    ovik::app::delete_crash_reports(dir);  // a missing folder is no error
}

TEST(WebviewHousekeeping, TheCacheIsClearedAtOnceThenOnEveryPeriodUntilTheAppEnds) {
    ovik::test::RecordingShell shell;
    {
        ovik::core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
        ovik::app::App app(shell, runtime);
        ovik::app::webview_housekeeping(app, 5ms);
        // Checked without waiting, so the first clear has to happen before the call returns.
        EXPECT_GE(shell.cache_clears.load(), 1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (shell.cache_clears.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_GE(shell.cache_clears.load(), 3);
    }
    // The loop ended with the application: no further clears.
    const int after = shell.cache_clears.load();
    // Four periods of 5 ms, time for a surviving loop to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(shell.cache_clears.load(), after);
}
