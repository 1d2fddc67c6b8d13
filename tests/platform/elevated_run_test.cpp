// The elevated runner against the stand-in pkexec: how pkexec's exits read, what it is given,
// a program that really runs, a missing pkexec, and a stop while the prompt waits.
#include <filesystem>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "platform/elevated_run.hpp"
#include "support/error_of.hpp"
#include "support/fake_pkexec.hpp"
#include "support/temp_folder.hpp"

namespace p = ovik::platform;
using ovik::test::error_of;
using ovik::test::FakePkexec;

TEST(ElevatedRun, PkexecsExitsReadAsTheirAnswers) {
    const struct {
        const char* mode;
        std::string failure;
    } cases[] = {
        {"0", "<no error>"},
        {"126", "cancelled"},
        {"127", p::kElevationRefusedText},
        {"1", "setfacl exited with code 1"},
        {"5", "setfacl exited with code 5"},
    };
    for (const auto& c : cases) {
        FakePkexec pkexec(c.mode);
        EXPECT_EQ(error_of([] { p::run_elevated("setfacl", {"-m", "u:1000:rwX", "--", "/opt/a b"}); }), c.failure) << c.mode;
        const std::vector<std::vector<std::string>> want{{"setfacl", "-m", "u:1000:rwX", "--", "/opt/a b"}};
        EXPECT_EQ(pkexec.calls(), want) << c.mode;
    }
    // Only the dismissed prompt is the cancellation a caller can tell apart.
    FakePkexec dismissed("126");
    EXPECT_THROW(p::run_elevated("setfacl", {}), p::ElevationCancelled);
}

TEST(ElevatedRun, TheProgramRunsWithItsArgumentsAndItsExitCodeCounts) {
    FakePkexec pkexec("run");
    ovik::test::TempFolder dir;
    const std::string made = dir / "made by the program";
    p::run_elevated("touch", {"--", made});
    EXPECT_TRUE(std::filesystem::exists(made));
    EXPECT_EQ(error_of([] { p::run_elevated("sh", {"-c", "exit 7"}); }), "sh exited with code 7");
    // pkexec's own codes from the program read as pkexec's: there is no telling them apart.
    EXPECT_EQ(error_of([] { p::run_elevated("sh", {"-c", "exit 126"}); }), "cancelled");
}

TEST(ElevatedRun, AMissingPkexecSaysSo) {
    ovik::test::TempFolder dir;
    p::elevation_program_set(dir / "pkexec");
    EXPECT_EQ(error_of([] { p::run_elevated("setfacl", {}); }), p::kNoElevationProgramText);
    p::elevation_program_set("/usr/bin/pkexec");
}

TEST(ElevatedRun, AStopEndsAPromptStillWaiting) {
    FakePkexec pkexec("wait");
    std::stop_source stop;
    auto run = std::async(std::launch::async, [token = stop.get_token()] {
        return error_of([&] { p::run_elevated("setfacl", {"-m", "u:1:rwX"}, token); });
    });
    // The prompt is up once the stand-in has logged its call.
    while (pkexec.calls().empty()) std::this_thread::yield();
    stop.request_stop();
    EXPECT_EQ(run.get(), "setfacl exited with code 143");
}

TEST(ElevatedRun, ThePromptProgramIsPkexecUnlessMoved) {
    EXPECT_EQ(p::elevation_program(), "/usr/bin/pkexec");
}
