// The managed server against the stand-in engine: phases, the command line, crash and stop
// exits, the log ring, refusals, the port, and that no process of the group outlives it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "models/koboldcpp_server.hpp"
#include "models/ready_probe.hpp"
#include "models/removal.hpp"
#include "support.hpp"
#include "support/proc_stat.hpp"

namespace ovik::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::failure_of;
using test::process_alive;

// Starts a fake engine as a real child process through KcppServer and observes it through its
// status, its log, the files it writes and /proc. Phases change in the background, so tests poll
// with eventually(), which tries once more after the limit in case the condition came true during
// the last sleep. The variables that steer the engine have to be set before start(), and the
// fixture unsets them afterwards. Many checks look at the whole process group, because the engine
// has a child of its own that must end with it. Separate tests cover the argument list and the
// choice of port.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Live (not zombie) processes whose process group is `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Only entries with a numeric name in /proc are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string fields = test::proc_stat_fields(std::atoi(e->d_name));
        // A process can end between the listing and this read, which then yields nothing.
        if (fields.empty()) continue;
        std::istringstream rest(fields);
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        // A zombie has already exited and only waits to be reaped, so it does not count as a
        // survivor.
        if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}


std::size_t thread_count() {
    // Each entry under /proc/self/task is one thread of this process.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

struct Server : ::testing::Test {
    test::ScratchDir dir;
    fs::path engine_dir = dir / "engines/1.98.1";
    fs::path engine = engine_dir / "koboldcpp-linux-x64";
    fs::path model = dir / "models/m.gguf";
    std::vector<std::string> env_set;
    // Must stay above the runtime: members are initialised in this order, and the count has to be
    // taken before the runtime's threads exist.
    const std::size_t threads_before_runtime = thread_count();
    core::Runtime runtime;
    core::HttpEngine http{runtime};
    std::unique_ptr<KcppServer> server;

    void SetUp() override {
        fs::create_directories(engine_dir);
        fs::copy_file(OVIK_FAKE_ENGINE, engine);
        fs::permissions(engine, fs::perms(0755));
        test::put_file(model);
        setenv_("FAKE_ENGINE_ARGV_FILE", (dir / "argv.txt").string());
        setenv_("FAKE_ENGINE_PID_FILE", (dir / "pids.txt").string());
        KcppServerOptions o;
        o.engines_dir = [this] { return dir / "engines"; };
        o.preferred_port = 0;  // a port of the system's choice: tests may run side by side
        o.probe_interval = 50ms;
        // Short, so that the test with an engine ignoring the stop soon gets to the kill.
        o.stop_grace = 300ms;
        server = std::make_unique<KcppServer>(runtime, http, o);
    }
    void TearDown() override {
        // The server goes first, while the runtime, the HTTP engine and the folder it uses still
        // exist.
        server.reset();
        // Left set, these would steer the engine of the next test in this process.
        for (const auto& k : env_set) ::unsetenv(k.c_str());
    }
    void setenv_(const std::string& k, const std::string& v) {
        ::setenv(k.c_str(), v.c_str(), 1);
        env_set.push_back(k);
    }
    KcppPhase phase() const { return server->status().phase; }
    bool reaches(KcppPhase p) const {
        // A phase shorter than the 10 ms between polls can be missed. Tests that wait for Loading
        // therefore hold the engine there, with a gate file or the hang setting.
        return eventually([&] { return phase() == p; });
    }
    // The engine's pid and its grandchild's, once the engine wrote them.
    std::pair<pid_t, pid_t> pids() const {
        EXPECT_TRUE(eventually([&] { return fs::exists(dir / "pids.txt"); }));
        std::ifstream in(dir / "pids.txt");
        pid_t a = 0, b = 0;
        in >> a >> b;
        return {a, b};
    }
    bool group_gone(pid_t pgid) const {
        return eventually([&] { return group_members(pgid).empty(); });
    }
};

TEST_F(Server, PhasesFromIdleToStoppedWithTheFullCommandLine) {
    // Going through the unordered type makes key order irrelevant. The exact match also shows that
    // no exit code is present before anything has run.
    EXPECT_EQ(nlohmann::json(nlohmann::ordered_json(server->status())), (nlohmann::json{{"phase", "idle"}, {"port", 0}, {"model", ""}}));
    const auto gate = dir / "serve-now";
    // The engine does not serve until this file exists, so the test decides when Loading may turn
    // into Ready.
    setenv_("FAKE_ENGINE_SERVE_AFTER", gate.string());

    // The spaces and the newline around the path are trimmed, as the model in the returned status
    // shows.
    const KcppStatus started = server->start("  " + model.string() + " \n", 4096, 20, "cuda");
    EXPECT_EQ(started.phase, KcppPhase::Starting);
    EXPECT_NE(started.port, 0);
    EXPECT_EQ(started.model, model.string());
    EXPECT_FALSE(started.exit_code);

    ASSERT_TRUE(reaches(KcppPhase::Loading));
    // A second start is refused while the first engine is live, even with the same model.
    EXPECT_EQ(failure_of([&] { server->start(model.string(), 4096, 20, "cuda"); }), "running");
    std::this_thread::sleep_for(200ms);  // a few probe rounds: nothing answers yet
    EXPECT_EQ(phase(), KcppPhase::Loading);

    test::put_file(gate);
    ASSERT_TRUE(reaches(KcppPhase::Ready));

    const std::string args = test::file_text(dir / "argv.txt");
    const std::string port = std::to_string(started.port);
    // The fake engine writes one argument per line, followed by its working directory, which must
    // be the engine's own folder, and an environment line. The model and host are separate
    // arguments, while the numbers are joined to their flags.
    EXPECT_EQ(args, "--model\n" + model.string() + "\n--contextsize=4096\n--gpulayers=20\n--host\n127.0.0.1\n--port=" +
                        port + "\n--skiplauncher\n--quiet\n--usecuda\ncwd=" + engine_dir.string() + "\nenv=1\n");
    const auto logs = server->logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Loading Text Model"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "fake engine on port " + port), logs.end());  // standard error
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.empty(); }), 0);

    const auto [pid, grandchild] = pids();
    EXPECT_TRUE(process_alive(grandchild));
    server->stop();
    ASSERT_TRUE(reaches(KcppPhase::Stopped));
    const KcppStatus s = server->status();
    // Death by a signal is reported as 128 plus its number: SIGTERM is 15, so 143.
    EXPECT_EQ(s.exit_code, 128 + SIGTERM);
    // The port and the model stay in the status after the engine has ended.
    EXPECT_EQ(s.port, started.port);
    EXPECT_EQ(s.model, model.string());
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(process_alive(grandchild));
    server->stop();  // nothing live: no change
    EXPECT_EQ(phase(), KcppPhase::Stopped);
}

TEST_F(Server, ACrashReportsItsExitAndEndsTheGroup) {
    setenv_("FAKE_ENGINE_EXIT", "3");
    server->start(model.string(), 2048, 0, "cpu");
    ASSERT_TRUE(reaches(KcppPhase::Crashed));
    EXPECT_EQ(server->status().exit_code, 3);
    EXPECT_EQ(nlohmann::json(nlohmann::ordered_json(server->status()))["exitCode"], 3);
    const auto [pid, grandchild] = pids();
    // The engine exited by itself here, so its child is gone only if the server also ends the rest
    // of the group after a crash.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(process_alive(grandchild));
}

TEST_F(Server, AStopThatIsIgnoredEndsInAKill) {
    setenv_("FAKE_ENGINE_IGNORE_TERM", "1");
    setenv_("FAKE_ENGINE_HANG", "1");
    server->start(model.string(), 2048, 0, "cpu");
    const auto [pid, grandchild] = pids();
    ASSERT_TRUE(reaches(KcppPhase::Loading));
    server->stop();
    ASSERT_TRUE(reaches(KcppPhase::Stopped));
    // SIGTERM had no effect within the grace time, so the code comes from SIGKILL: 128 + 9 = 137.
    EXPECT_EQ(server->status().exit_code, 128 + SIGKILL);
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(Server, TheRuntimesShutdownEndsARunningEngineAndLeavesNothingBehind) {
    setenv_("FAKE_ENGINE_HANG", "1");
    server->start(model.string(), 2048, 0, "cpu");
    const auto [pid, grandchild] = pids();
    ASSERT_TRUE(reaches(KcppPhase::Loading));
    // Compares with the count before the runtime plus the runtime's own threads, so a thread made
    // for watching or reading the engine would show up.
    EXPECT_LE(thread_count(), threads_before_runtime + runtime.thread_count());  // a start costs no thread

    EXPECT_EQ(runtime.shutdown(2s), 0u);  // every task of the start ended within the drain
    // Signal 0 sends nothing and only tests whether the pid exists. It would still succeed for a
    // zombie, so ESRCH shows that the engine was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1);        // killed and reaped, not even a zombie
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(process_alive(grandchild));
    // Nobody called stop(), yet an engine ended by the shutdown counts as stopped and not as
    // crashed.
    EXPECT_EQ(server->status().phase, KcppPhase::Stopped);
    EXPECT_EQ(server->status().exit_code, 128 + SIGKILL);
    EXPECT_EQ(thread_count(), threads_before_runtime);
}

TEST_F(Server, TheLogKeepsTheLastLines) {
    setenv_("FAKE_ENGINE_LINES", "250");
    setenv_("FAKE_ENGINE_HANG", "1");
    server->start(model.string(), 2048, 0, "cpu");
    ASSERT_TRUE(reaches(KcppPhase::Loading));  // "Loading Text Model" is the engine's last line
    // The phase can change before all the output is stored, so the log is read only once it is
    // full.
    ASSERT_TRUE(eventually([&] { return server->logs().size() == kLogLines; }));
    const auto logs = server->logs();
    auto has = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) != logs.end(); };
    EXPECT_TRUE(has("line 250"));
    EXPECT_TRUE(has("line 53"));
    // The oldest lines are dropped first, and those kept stay in the order they were written.
    EXPECT_FALSE(has("line 51"));
    EXPECT_LT(std::find(logs.begin(), logs.end(), "line 100"), std::find(logs.begin(), logs.end(), "line 101"));

    EXPECT_EQ(kcpp_log_line(std::string(600, 'a')), std::string(500, 'a'));
    // Each lone C3 byte is invalid UTF-8 and becomes the replacement character of three bytes. The
    // limit counts characters, so 500 of the 600 remain, which is 1500 bytes.
    EXPECT_EQ(kcpp_log_line(std::string(600, '\xC3')), [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "\xEF\xBF\xBD";
        return s;
    }());
    EXPECT_EQ(kcpp_log_line("done\r"), "done");
    // A line of blanks becomes empty, and the log of the first test holds no empty lines.
    EXPECT_EQ(kcpp_log_line(" \t\r"), "");
}

TEST_F(Server, RefusalsInTheirOrder) {
    fs::create_directories(dir / "models/dir.gguf");
    test::put_file(dir / "models/m.bin");
    struct Case {
        std::string model;
        std::uint32_t ctx;
        std::int32_t gpu;
        const char* expect;
    } cases[] = {
        {"models/m.gguf", 4096, 0, "nomodel"},  // relative
        {(dir / "models/dir.gguf").string(), 4096, 0, "nomodel"},
        {(dir / "models/none.gguf").string(), 4096, 0, "nomodel"},
        {(dir / "models/m.bin").string(), 100, 5000, "nomodel"},  // before the numbers
        {model.string(), 255, 0, "invalid"},
        {model.string(), 524289, 0, "invalid"},
        {model.string(), 4096, -2, "invalid"},
        {model.string(), 4096, 1000, "invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { server->start(c.model, c.ctx, c.gpu, "cpu"); }), c.expect) << c.model;
    EXPECT_EQ(phase(), KcppPhase::Idle);  // a failed start changes nothing
    // The model and the numbers are valid from here on, so only the engine can be the reason for
    // refusal.
    fs::remove_all(dir / "engines");
    EXPECT_EQ(failure_of([&] { server->start(model.string(), 4096, 0, "cpu"); }), "noengine");
    // An engine file that cannot be run.
    test::put_file(engine, "not a program");
    // The file is found by its name but cannot be executed. That is reported by the call itself,
    // and the phase stays Idle instead of turning to Crashed.
    EXPECT_EQ(failure_of([&] { server->start(model.string(), 4096, 0, "cpu"); }), "spawn");
    EXPECT_EQ(phase(), KcppPhase::Idle);
}

TEST(ServerArgs, BackendFlags) {
    struct Case {
        const char* backend;
        std::int32_t gpu;
        const char* engine;
        const char* flag;
    } cases[] = {
        {"cuda", 20, "koboldcpp-linux-x64", "--usecuda"}, {"cuda", 20, "koboldcpp-linux-x64-nocuda", "--usevulkan"},
        {"cuda", 0, "koboldcpp-linux-x64", "--usecpu"},   {"vulkan", -1, "koboldcpp-linux-x64", "--usevulkan"},
        {"vulkan", 0, "koboldcpp-linux-x64", "--usecpu"}, {"metal", 20, "koboldcpp-linux-x64", "--usecpu"},
    };
    // No GPU layers means the CPU flag whatever the backend, while -1 still counts as using the
    // GPU. An engine with "nocuda" in its name gets Vulkan in place of CUDA, and an unknown
    // backend falls back to the CPU.
    for (const auto& c : cases) {
        const auto args = koboldcpp_args("/m.gguf", 256, c.gpu, 5001, c.backend, c.engine);
        // Ten counts the model and host as two arguments each, and the backend flag comes last.
        ASSERT_EQ(args.size(), 10u);
        EXPECT_EQ(args.back(), c.flag) << c.backend << " " << c.gpu << " " << c.engine;
    }
}

TEST(PortPick, TakenPortGivesAnother) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the address is still 0, so the system picks a free one, which is read back
    // below.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t taken = ntohs(addr.sin_port);
    const auto got = koboldcpp_port_pick(taken);
    ASSERT_TRUE(got);
    EXPECT_NE(*got, taken);
    ::close(fd);
    // With the socket closed, the preferred port itself must be returned.
    EXPECT_EQ(koboldcpp_port_pick(taken), taken);  // free again
}

TEST_F(Server, RemovalRefusesWhatTheLiveServerUses) {
    setenv_("FAKE_ENGINE_HANG", "1");
    test::put_file(dir / "models/other.gguf");
    fs::create_directories(dir / "engines/1.90");
    test::put_file(dir / "engines/1.90/koboldcpp-old");
    const ModelFolders folders{.default_dir = dir / "models"};

    server->start(model.string(), 4096, 0, "cpu");
    // The model is protected as soon as start() returns, without waiting for a later phase.
    EXPECT_EQ(failure_of([&] { gguf_remove(folders, *server, model.string()); }), "inuse");
    EXPECT_EQ(failure_of([&] { koboldcpp_remove(dir / "engines", *server, engine_dir.string()); }), "inuse");
    // Only the model and the engine version in use are locked; others in the same folders can go
    // while the server runs.
    EXPECT_EQ(failure_of([&] { gguf_remove(folders, *server, (dir / "models/other.gguf").string()); }), "");
    EXPECT_EQ(failure_of([&] { koboldcpp_remove(dir / "engines", *server, (dir / "engines/1.90").string()); }), "");

    server->stop();
    ASSERT_TRUE(reaches(KcppPhase::Stopped));
    // The same two removals that were refused above succeed once the engine has stopped.
    EXPECT_EQ(failure_of([&] { gguf_remove(folders, *server, model.string()); }), "");
    EXPECT_EQ(failure_of([&] { koboldcpp_remove(dir / "engines", *server, engine_dir.string()); }), "");
    EXPECT_FALSE(fs::exists(engine_dir));
    EXPECT_TRUE(fs::exists(dir / "models"));  // a models folder is never removed
}

}  // namespace
}  // namespace ovik::models
