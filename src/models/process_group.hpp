#pragma once
// A child program in a process group of its own, the stand-in for a kill-on-close job object:
// the child gets PR_SET_PDEATHSIG(SIGKILL) so it dies with the application, a stop signals the
// whole group (the child and everything it started), and at program exit every group still
// running is killed.
//
// The death signal follows the thread that forked, not the process: spawn from a thread that
// lives as long as the application (the main thread, where the start command runs).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::models {

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program itself
    std::filesystem::path cwd;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the application's own
};

class ProcessGroup : public std::enable_shared_from_this<ProcessGroup> {
public:
    // Starts the program with standard input from /dev/null and standard output and error on
    // two pipes. Throws ovik::Error with the system's error text when it cannot be started.
    static std::shared_ptr<ProcessGroup> spawn(const SpawnSpec& spec);
    ~ProcessGroup();

    pid_t pid() const { return pid_; }
    // The read ends of the output pipes; the caller owns (and closes) what it takes.
    int take_stdout() { return std::exchange(out_fd_, -1); }
    int take_stderr() { return std::exchange(err_fd_, -1); }

    // Blocks until the child exits, then kills what is left of its group and reaps the child.
    // The exit code (128 + the signal for a child ended by a signal), or nothing when the wait
    // failed. Call once.
    std::optional<int> wait();

    // SIGTERM to the group, then SIGKILL when it has not ended within `grace`.
    void terminate(std::chrono::milliseconds grace);
    // SIGKILL to the group at once.
    void kill_now();

private:
    ProcessGroup() = default;
    void signal_group(int sig);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int slot_ = -1;
    std::mutex mutex_;
    std::condition_variable reaped_cv_;
    bool reaped_ = false;
};

}  // namespace ovik::models
