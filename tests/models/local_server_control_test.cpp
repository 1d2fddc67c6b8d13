// Starting the user's servers detached and stopping them: the started program's session,
// streams, descriptors and parent, and what a stop may touch.
#include <gtest/gtest.h>

#include "core/error.hpp"

#include <cstdlib>

#include "models/local_apps/local_server_control.hpp"
#include "models/local_tools.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;

using test::error_of;

class ServerControl : public ::testing::Test {
protected:
    // Started tools inherit this variable and write their runs to the file it names, so it has to
    // be set before anything is launched.
    void SetUp() override { ::setenv("FAKE_TOOL_RECORD", (dir / "record").c_str(), 1); }
    void TearDown() override {
        // Detached programs outlive the test that started them, so each test must put their pids
        // in `started`.
        for (pid_t pid : started) ::kill(pid, SIGKILL);
        ::unsetenv("FAKE_TOOL_RECORD");
    }
    // Both lookup places lie in the scratch folder and start out missing. A test adds just the
    // tools it wants found, which is why FailureCodes can expect "notfound" and "nocli".
    DiscoveryEnv env() const {
        DiscoveryEnv e;
        e.home = dir / "home";
        e.path = (dir / "bin").string();
        return e;
    }
    test::ScratchDir dir;
    std::vector<pid_t> started;
};

TEST_F(ServerControl, OllamaStartsDetachedInItsOwnSessionWithNothingInherited) {
    test::fake_tool_as(dir / "bin", "ollama");
    local_server_launch(env(), "ollama");
    // The launch does not wait for the program and hands back no pid, so both the proof that it
    // ran and its pid come from the record.
    const auto runs = test::wait_runs(dir / "record", 1);
    ASSERT_EQ(runs.size(), 1u);
    const pid_t pid = std::stoi(runs[0].at("pid"));
    // Noted before the checks: at() throws on a missing key, and the process must still be killed
    // then.
    started.push_back(pid);
    EXPECT_EQ(runs[0].at("argv"), "ollama serve");
    EXPECT_EQ(runs[0].at("cwd"), (dir / "bin").string());
    EXPECT_NE(runs[0].at("sid"), std::to_string(::getsid(0)));  // a session of its own
    // A descriptor leaked from the test program would show up here as a further number.
    EXPECT_EQ(runs[0].at("fds"), "0,1,2");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(runs[0].at(fd), "/dev/null") << fd;
    // Not the application's child: it is never waited for (the end-to-end test sees it outlive
    // the program).
    const pid_t parent = test::parent_of(pid);
    EXPECT_NE(parent, ::getpid());
    // parent_of gives -1 for a process that has gone, which would also satisfy the check above.
    EXPECT_NE(parent, -1);
}

TEST_F(ServerControl, LmStudioServerStartsThroughLms) {
    // The PATH folder holds no `lms` here, so it has to be found under the home folder.
    test::fake_tool_as(dir / "home/.lmstudio/bin", "lms");
    local_server_launch(env(), "lmstudio");
    const auto runs = test::wait_runs(dir / "record", 1);
    ASSERT_EQ(runs.size(), 1u);
    started.push_back(std::stoi(runs[0].at("pid")));
    EXPECT_EQ(runs[0].at("argv"), "lms server start");
    EXPECT_EQ(runs[0].at("cwd"), (dir / "home/.lmstudio/bin").string());
}

TEST_F(ServerControl, FailureCodes) {
    EXPECT_EQ(error_of([&] { local_server_launch(env(), "koboldcpp"); }), "unsupported");
    EXPECT_EQ(error_of([&] { local_server_launch(env(), "ollama"); }), "notfound");
    EXPECT_EQ(error_of([&] { local_server_launch(env(), "lmstudio"); }), "nocli");
    test::HttpLoop loop;
    // With an empty process folder the ollama stop finds nothing to signal, even if a real server
    // runs on this machine.
    const fs::path empty_proc = dir / "proc";
    fs::create_directories(empty_proc);
    auto stop = [&](const std::string& app) {
        return error_of([&] { loop.run(local_server_stop_all(loop.rt, env(), app, empty_proc)); });
    };
    EXPECT_EQ(stop("koboldcpp"), "unsupported");
    EXPECT_EQ(stop("lmstudio"), "nocli");
    EXPECT_EQ(stop("ollama"), "stop");  // nothing runs
}

TEST_F(ServerControl, LmsServerStopIsAwaitedAndItsExitDecides) {
    test::fake_tool_as(dir / "bin", "lms");
    test::HttpLoop loop;
    EXPECT_EQ(error_of([&] { loop.run(local_server_stop_all(loop.rt, env(), "lmstudio")); }), "<no error>");
    // Read without waiting: the stop returns only after `lms` has exited, so its run is already
    // complete in the record.
    EXPECT_EQ(test::tool_runs(dir / "record").back().at("argv"), "lms server stop");
    ::setenv("FAKE_TOOL_EXIT", "1", 1);
    EXPECT_EQ(error_of([&] { loop.run(local_server_stop_all(loop.rt, env(), "lmstudio")); }), "stop");
    ::unsetenv("FAKE_TOOL_EXIT");
}

TEST_F(ServerControl, StopSignalsOnlyThisUsersLiveProcessesOfThatName) {
    // A real process under a name of its own, and /proc entries that must not count.
    test::fake_tool_as(dir / "bin", "ovik-fake-srv21");
    // The name is exactly 15 characters, the most that Linux keeps in a process's comm; a longer
    // one would be cut and would not match.
    ASSERT_TRUE(spawn_detached(dir / "bin/ovik-fake-srv21", {"serve"}));
    // Once the run is recorded the new program is surely executing, so /proc shows its name and
    // not that of the process that started it.
    const auto runs = test::wait_runs(dir / "record", 1);
    ASSERT_EQ(runs.size(), 1u);
    const pid_t pid = std::stoi(runs[0].at("pid"));
    started.push_back(pid);
    EXPECT_EQ(signal_own_processes("/proc", "ovik-fake-srv21"), 1);
    // A signal takes effect some time after it is sent, so the end is polled for, at most 500
    // times 10 ms, or 5 s.
    for (int i = 0; i < 500 && test::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(test::process_alive(pid));

    // Pids above any pid_max, so nothing real is signalled.
    const fs::path proc = dir / "fakeproc";
    // Writes the name, state and user in the layout of /proc. The last three Uid numbers are 0, so
    // a match with the user has to come from the first, the real uid. Each entry below differs
    // from a valid target in one respect only.
    auto entry = [&](const std::string& pid, const std::string& comm, char state, unsigned uid) {
        test::put_file(proc / pid / "comm", comm + "\n");
        test::put_file(proc / pid / "stat", pid + " (" + comm + ") " + state + " 1 1 1\n");
        test::put_file(proc / pid / "status", "Name:\t" + comm + "\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
    };
    entry("4194400", "ollama", 'Z', ::getuid());      // a zombie has ended
    entry("4194401", "ollama", 'S', ::getuid() + 1);  // another user's
    entry("4194402", "ollama-x", 'S', ::getuid());    // another name
    EXPECT_EQ(signal_own_processes(proc, "ollama"), 0);
}

}  // namespace
}  // namespace ovik::models
