#pragma once
// A child program spoken to in lines: its standard input is ours to write, its output is read a
// line at a time. `idle` runs between polls while a line is awaited (a test that serves a GLib
// main context of its own iterates it there). Killed and reaped when it goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ovik::test {

// A fake program of tests/fakes, built beside fake-klipper.
inline std::string fake_program(const std::string& name) {
    return (std::filesystem::path(OVIK_FAKE_KLIPPER).parent_path() / name).string();
}

class LineChild {
public:
    explicit LineChild(std::vector<std::string> args) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) throw std::runtime_error("spawn " + args[0]);
    }
    ~LineChild() {
        ::close(in_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    }

    // The next line, or "" after `limit` (or when the child ends).
    std::string line(const std::function<void()>& idle = {}, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            if (idle) idle();
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return "";
    }

    std::string ask(const std::string& command, const std::function<void()>& idle = {}) {
        send(command);
        return line(idle);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::string buffer_;
};

}  // namespace ovik::test
