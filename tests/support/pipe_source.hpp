#pragma once
// A private PulseAudio in a folder of its own whose default input is a pipe the test writes
// 16 kHz mono samples into (recorded speech, silence), with a null sink as its output. Clients
// reach it through PULSE_SERVER (server()); it is ended with the object.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/null_sink.hpp"
#include "support/scratch_dir.hpp"

namespace ovik::test {

// pocketsphinx-testdata's recording of "go forward ten meters" (16 kHz mono, 16-bit).
inline const fs::path kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

class PipeSourcePulse {
public:
    PipeSourcePulse() {
        const fs::path runtime = dir_ / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // Its own runtime folder and home: what it writes stays in the test's folder.
        const std::string env_runtime = "XDG_RUNTIME_DIR=" + runtime.string(), env_home = "HOME=" + dir_.path().string();
        pid_ = spawn_with({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--load=module-native-protocol-unix",
                           "--load=module-pipe-source source_name=feed file=" + feed_.string() +
                               " format=s16le rate=16000 channels=1",
                           "--load=module-null-sink sink_name=out"},
                          {env_runtime, env_home});
        const fs::path socket = runtime / "pulse" / "native";
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(socket)) ADD_FAILURE() << "the private PulseAudio did not start";
        server_ = "unix:" + socket.string();
        pactl({"set-default-source", "feed"});
        pactl({"set-default-sink", "out"});
    }
    ~PipeSourcePulse() { end(pid_); }
    PipeSourcePulse(const PipeSourcePulse&) = delete;
    PipeSourcePulse& operator=(const PipeSourcePulse&) = delete;

    // The value of PULSE_SERVER that reaches it.
    const std::string& server() const { return server_; }
    pid_t pid() const { return pid_; }
    // Ends the server at once, as a crash would.
    void kill() {
        end(pid_, SIGKILL);
        pid_ = -1;
    }

    // Writes samples into the default input. The server reads them as fast as they come while
    // a stream records, and not at all while none does: then no more than the pipe holds (64
    // KiB, two seconds) may be written.
    void feed(const std::string& bytes) {
        const int fd = ::open(feed_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << feed_;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    // The file's first `bytes` (all of it by default).
    void feed_file(const fs::path& raw, std::size_t bytes = std::string::npos) { feed(read_file(raw).substr(0, bytes)); }
    void feed_silence(std::chrono::milliseconds ms) { feed(std::string(static_cast<std::size_t>(ms.count()) * 32, '\0')); }

    // pactl's output against this server.
    std::string pactl(const std::vector<std::string>& args) const {
        std::string cmd = "PULSE_SERVER='" + server_ + "' pactl";
        for (const auto& a : args) cmd += " '" + a + "'";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

private:
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // `args` with this process's environment, the entries in `set` replacing theirs, and off
    // the session bus (two tests' servers would both claim its one name).
    static pid_t spawn_with(std::vector<std::string> args, const std::vector<std::string>& set) {
        std::vector<std::string> drop{"DBUS_SESSION_BUS_ADDRESS"};
        for (const auto& s : set) drop.push_back(s.substr(0, s.find('=')));
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool dropped = false;
            for (const auto& name : drop) dropped = dropped || entry.starts_with(name + "=");
            if (!dropped) env.push_back(entry);
        }
        env.insert(env.end(), set.begin(), set.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
        return pid;
    }

    ScratchDir dir_;
    fs::path feed_ = dir_ / "feed";
    pid_t pid_ = -1;
    std::string server_;
};

}  // namespace ovik::test
