#pragma once
// A private PulseAudio with a null sink in a test's own XDG_RUNTIME_DIR (the speech daemon
// speaks into it), a recorder on its monitor, and the speech daemon libspeechd starts there,
// ended with the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/proc_stat.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace ovik::test {

// Starts a program with this process's environment, less the names in `drop`.
inline pid_t run(std::vector<std::string> args, const std::vector<std::string>& drop = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool dropped = false;
        for (const auto& name : drop) dropped = dropped || entry.starts_with(name + "=");
        if (!dropped) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

inline int run_wait(std::vector<std::string> args) {
    const pid_t pid = run(std::move(args));
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline void end(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

struct NullSink : ::testing::Test {
    ScratchDir dir;
    pid_t pulse = -1;
    pid_t recorder = -1;
    fs::path recording = dir / "rec.wav";

    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
        pulse = run({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--load=module-null-sink sink_name=ovik", "--load=module-native-protocol-unix"},
                    // Off the session bus: two tests' servers would both claim its one name.
                    {"DBUS_SESSION_BUS_ADDRESS"});
        for (int i = 0; i < 500 && !fs::exists(dir / "pulse" / "native"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(dir / "pulse" / "native"));
        ASSERT_EQ(run_wait({"pactl", "set-default-sink", "ovik"}), 0);
        recorder = run({"parec", "--device=ovik.monitor", "--file-format=wav", recording.string()});
    }
    void TearDown() override {
        end(recorder);
        // The daemon libspeechd started for this test: the speech-dispatcher whose command line
        // names this test's folder (a pid file could be stale).
        for (const pid_t daemon : daemons_of_this_test()) ::kill(daemon, SIGTERM);
        for (int i = 0; i < 500 && !daemons_of_this_test().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        end(pulse);
    }
    std::vector<pid_t> daemons_of_this_test() {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Read without throwing: a process may end between the listing and the read.
            const pid_t pid = std::stoi(name);
            if (!process_alive(pid)) continue;
            const std::string cmd = proc_text(pid, "cmdline");
            if (cmd.starts_with("/usr/bin/speech-dispatcher") && cmd.find(dir.path().string()) != std::string::npos)
                out.push_back(pid);
        }
        return out;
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

}  // namespace ovik::test
