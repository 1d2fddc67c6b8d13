#pragma once
// A child program in a process group of its own, the stand-in for a kill-on-close job object:
// the child gets PR_SET_PDEATHSIG(SIGKILL) so it dies with the application, a stop signals the
// whole group (the child and everything it started), and at program exit every group still
// running is killed. The child starts through platform::launch_child, as every child does.
//
// The death signal follows the thread that forked, not the process: spawn from a thread that
// lives as long as the application. The runtime's threads do (the start command runs on the
// main strand, a blocking-pool thread joined only at the runtime's shutdown), and so does a
// test's main thread.
//
// The child's exit is watched on the runtime's loop through a pidfd, and the grace period of a
// stop is a timer there: a group costs no thread.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"

namespace ovik::models {

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program itself
    std::filesystem::path cwd;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the application's own
    // Standard output and error on /dev/null too, without pipes (a tool whose output nobody reads).
    bool quiet = false;
    std::vector<std::string> unset;  // names taken out of the application's own
    // Standard input from this descriptor instead of /dev/null (the caller keeps and closes it).
    int stdin_fd = -1;
    // Resource limits (RLIMIT_AS, RLIMIT_CPU, ...) set in the child before it runs the program.
    std::vector<std::pair<int, rlim_t>> limits;
};

class ProcessGroup : public std::enable_shared_from_this<ProcessGroup> {
public:
    // Starts the program with standard input from /dev/null and standard output and error on
    // two pipes (or /dev/null when quiet); its exit wait and stop timer run on `executor` (the loop or a strand of it).
    // Throws ovik::Error with the system's error text when it cannot be started.
    static std::shared_ptr<ProcessGroup> spawn(const SpawnSpec& spec, boost::asio::any_io_executor executor);
    ~ProcessGroup();

    pid_t pid() const { return pid_; }
    // The read ends of the output pipes; the caller owns (and closes) what it takes.
    int take_stdout() { return std::exchange(out_fd_, -1); }
    int take_stderr() { return std::exchange(err_fd_, -1); }

    // Ends when the child exits (its pidfd turns readable), then kills what is left of its
    // group and reaps the child. The exit code (128 + the signal for a child ended by a
    // signal), or nothing when the wait failed. Call once, on the group's executor.
    core::Task<std::optional<int>> wait();

    // SIGTERM to the group, then SIGKILL when it has not ended within `grace`.
    void terminate(std::chrono::milliseconds grace);
    // SIGKILL to the group at once.
    void kill_now();

private:
    ProcessGroup(boost::asio::any_io_executor executor, int pidfd);
    void signal_group(int sig);
    std::optional<int> reap();

    boost::asio::any_io_executor executor_;
    boost::asio::posix::stream_descriptor pidfd_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int slot_ = -1;
    std::mutex mutex_;
    bool reaped_ = false;
    // The grace period of a stop; guarded by mutex_.
    std::optional<boost::asio::steady_timer> grace_;
};

}  // namespace ovik::models
