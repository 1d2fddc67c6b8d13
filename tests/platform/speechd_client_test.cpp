// Read-aloud through a real speech-dispatcher daemon speaking into a private PulseAudio null
// sink, recorded from its monitor and measured with sox.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/speechd_client.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int run_wait(std::vector<std::string> args) {
    const pid_t pid = run(std::move(args));
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void end(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

struct Speechd : ::testing::Test {
    test::Scratch dir;
    pid_t pulse = -1;
    pid_t recorder = -1;
    fs::path recording = dir / "rec.wav";

    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
        pulse = run({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--load=module-null-sink sink_name=ovik", "--load=module-native-protocol-unix"});
        for (int i = 0; i < 500 && !fs::exists(dir / "pulse" / "native"); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(dir / "pulse" / "native"));
        ASSERT_EQ(run_wait({"pactl", "set-default-sink", "ovik"}), 0);
        recorder = run({"parec", "--device=ovik.monitor", "--file-format=wav", recording.string()});
    }
    void TearDown() override {
        end(recorder);
        // The daemon libspeechd started for this test.
        std::ifstream pid_file(dir / "speech-dispatcher" / "pid");
        pid_t daemon = 0;
        if (pid_file >> daemon && daemon > 0) {
            ::kill(daemon, SIGTERM);
            for (int i = 0; i < 500 && ::kill(daemon, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
        }
        end(pulse);
    }
    double recorded_rms() {
        end(recorder);
        recorder = -1;
        const std::string cmd = "sox '" + recording.string() + "' -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'";
        FILE* p = ::popen(cmd.c_str(), "r");
        double rms = -1;
        if (p) {
            if (std::fscanf(p, "%lf", &rms) != 1) rms = -1;
            ::pclose(p);
        }
        return rms;
    }
};

TEST_F(Speechd, StatusSayTheEndOfTheUtteranceAndCancel) {
    SpeechdClient client;
    const SpeechdStatus st = client.status();
    EXPECT_TRUE(st.installed);
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.error, "");
    EXPECT_NE(std::find(st.modules.begin(), st.modules.end(), "espeak-ng"), st.modules.end());
    EXPECT_NE(st.os_release.find("ID="), std::string::npos);

    std::promise<std::string> ended;
    std::atomic<int> calls{0};
    client.say("Hello there, this is the speech daemon reading aloud.", "", 1.5, [&](const char* what) {
        if (calls.fetch_add(1) == 0) ended.set_value(what);
    });
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), "end");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GT(recorded_rms(), 0.01);

    // One daemon per test: the cancel goes over the same connection.
    std::promise<std::string> cancelled;
    client.say(std::string(40, 'x') + " and a long sentence that keeps the daemon speaking for a good while.", "",
               0.5, [&](const char* what) { cancelled.set_value(what); });
    std::this_thread::sleep_for(500ms);
    client.control("cancel");
    auto c = cancelled.get_future();
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.get(), "cancel");
    client.control("pause");
    client.control("resume");
    EXPECT_EQ(test::failure_of([&] { client.control("louder"); }), "speech-dispatcher: unknown action louder");
}

TEST(SpeechdRate, OneIsTheDaemonsDefaultAndEachSideIsLinear) {
    const std::pair<double, int> cases[] = {{1.0, 0}, {0.5, -100}, {0.75, -50}, {6.0, 100}, {3.5, 50}, {0.1, -100}, {10, 100}};
    for (const auto& [rate, want] : cases) EXPECT_EQ(speechd_rate(rate), want) << rate;
}

}  // namespace
}  // namespace ovik::platform
