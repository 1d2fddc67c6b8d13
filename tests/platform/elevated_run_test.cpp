// The elevated runner against the stand-in pkexec: how pkexec's exits read, what it is given,
// a program that really runs, one not named by its full path, a missing pkexec, a stop while
// the prompt waits, and a root script: its arguments, its input, and its own ends apart from
// pkexec's answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
        {"1", "/usr/bin/setfacl exited with code 1"},
        {"5", "/usr/bin/setfacl exited with code 5"},
    };
    for (const auto& c : cases) {
        FakePkexec pkexec(c.mode);
        EXPECT_EQ(error_of([] { p::run_elevated("/usr/bin/setfacl", {"-m", "u:1000:rwX", "--", "/opt/a b"}); }), c.failure)
            << c.mode;
        // With no agent to ask, pkexec fails rather than asking on the terminal.
        const std::vector<std::vector<std::string>> want{
            {"--disable-internal-agent", "/usr/bin/setfacl", "-m", "u:1000:rwX", "--", "/opt/a b"}};
        EXPECT_EQ(pkexec.calls(), want) << c.mode;
    }
    // The dismissed prompt and the program's own failure are what a caller can tell apart.
    FakePkexec dismissed("126");
    EXPECT_THROW(p::run_elevated("/usr/bin/setfacl", {}), p::ElevationCancelled);
    dismissed.set_mode("7");
    try {
        p::run_elevated("/usr/bin/setfacl", {});
        ADD_FAILURE() << "no failure";
    } catch (const p::ElevatedProgramFailed& e) {
        EXPECT_EQ(e.code(), 7);
    }
}

TEST(ElevatedRun, AProgramNotNamedByItsFullPathIsRefusedBeforeAnyPrompt) {
    // pkexec would look it up on this PATH, whose first folder a process of the user's may own.
    ovik::test::MarkerPath path({"setfacl"});
    FakePkexec pkexec("run");
    EXPECT_EQ(error_of([] { p::run_elevated("setfacl", {"-m", "u:1:rwX", "--", "/opt/x"}); }),
              "Couldn't find setfacl in the system's folders.");
    EXPECT_TRUE(pkexec.calls().empty());
    EXPECT_EQ(path.ran(), "");
    // The full path comes from the system's folders, never from that PATH.
    for (const char* name : {"setfacl", "sh"}) {
        const auto full = p::system_program(name);
        const auto& dirs = p::system_program_default_dirs();
        EXPECT_NE(std::find(dirs.begin(), dirs.end(), full.parent_path()), dirs.end()) << full;
    }
}

TEST(ElevatedRun, TheProgramRunsWithItsArgumentsAndItsExitCodeCounts) {
    FakePkexec pkexec("run");
    ovik::test::TempFolder dir;
    const std::string made = dir / "made by the program";
    p::run_elevated(p::system_program("touch"), {"--", made});
    EXPECT_TRUE(std::filesystem::exists(made));
    EXPECT_EQ(error_of([] { p::run_elevated(p::system_program("sh"), {"-c", "exit 7"}); }),
              p::system_program("sh").string() + " exited with code 7");
    // pkexec's own codes from the program read as pkexec's: there is no telling them apart.
    EXPECT_EQ(error_of([] { p::run_elevated(p::system_program("sh"), {"-c", "exit 126"}); }), "cancelled");
}

// pkexec answers 126 and 127 itself; a root script, or a program it runs, that ends so is not
// mistaken for a dismissed prompt or a refusal.
TEST(ElevatedRun, ARootScriptsEndsAreNeverPkexecsAnswers) {
    ovik::test::TempFolder dir;
    const std::string program = dir / "program";  // ends with its first argument
    ovik::test::write_file(program, "#!/bin/sh\nexit \"$1\"\n");
    ::chmod(program.c_str(), 0755);
    const std::string sh = p::system_program("sh").string();
    const auto mapped = sh + " exited with code " + std::to_string(p::kScriptExitInsteadOfPkexecs);
    const struct {
        const char* pkexec;
        std::string script;
        std::string failure;
    } cases[] = {
        {"run", "exit 126", mapped},
        {"run", "exit 127", mapped},
        {"run", "\"$1\" 126", mapped},
        {"run", "exec \"$1\" 127", mapped},
        {"run", "\"$1.missing\"", mapped},  // the shell's 127: no such program
        {"run", "\"$1\" 3 || exit", sh + " exited with code 3"},
        {"run", "[ \"$2 $3\" = 'a b c' ] || exit 4\n# the end", "<no error>"},
        {"126", "exit 0", "cancelled"},
        {"127", "exit 0", p::kElevationRefusedText},
    };
    for (const auto& c : cases) {
        FakePkexec pkexec(c.pkexec);
        EXPECT_EQ(error_of([&] { p::run_elevated_script(c.script, {program, "a b", "c"}); }), c.failure) << c.script;
    }
}

TEST(ElevatedRun, ARootScriptReadsTheInputItIsGiven) {
    FakePkexec pkexec("run");
    ovik::test::TempFolder dir;
    const std::string in = dir / "in", out = dir / "out";
    ovik::test::write_file(in, "what was checked");
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is renamed away: root reads the descriptor, not the name.
    std::filesystem::rename(in, dir / "elsewhere");
    p::run_elevated_script("\"$1\" > \"$2\"", {p::system_program("cat").string(), out}, {}, fd);
    ::close(fd);
    EXPECT_EQ(ovik::test::read_file(out), "what was checked");
    // Without one, /dev/null.
    p::run_elevated_script("\"$1\" > \"$2\"", {p::system_program("cat").string(), out});
    EXPECT_EQ(ovik::test::read_file(out), "");
}

TEST(ElevatedRun, AMissingPkexecSaysSo) {
    ovik::test::TempFolder dir;
    p::elevation_program_set(dir / "pkexec");
    EXPECT_EQ(error_of([] { p::run_elevated("/usr/bin/setfacl", {}); }), p::kNoElevationProgramText);
    p::elevation_program_set("/usr/bin/pkexec");
}

TEST(ElevatedRun, AStopEndsAPromptStillWaiting) {
    FakePkexec pkexec("wait");
    std::stop_source stop;
    auto run = std::async(std::launch::async, [token = stop.get_token()] {
        return error_of([&] { p::run_elevated("/usr/bin/setfacl", {"-m", "u:1:rwX"}, token); });
    });
    // The prompt is up once the stand-in has logged its call.
    while (pkexec.calls().empty()) std::this_thread::yield();
    stop.request_stop();
    EXPECT_EQ(run.get(), "/usr/bin/setfacl exited with code 143");
}

TEST(ElevatedRun, ThePromptProgramIsPkexecUnlessMoved) {
    EXPECT_EQ(p::elevation_program(), "/usr/bin/pkexec");
}
