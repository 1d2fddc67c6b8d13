/*
 * Starts a child in its own process group, watches it through a pidfd and kills what remains of
 * the group when it ends. spawn claims a slot in g_live, which the exit hook walks; wait sleeps on
 * the pidfd and then calls reap, which collects the exit code and frees the slot. mutex_ and
 * reaped_ order reap against the signalling methods, so they send nothing to a pid already given
 * back to the system.
 */
#include "models/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/child_launch.hpp"

namespace ovik::models {
namespace {

// Groups still running, for the exit hook. Plain atomics: the hook takes no lock.
constexpr int kSlots = 64;
// A slot holds a group id, or 0 when free.
std::array<std::atomic<pid_t>, kSlots> g_live{};

void kill_live_groups() {
    for (auto& slot : g_live) {
        // Emptying the slot first means a group is taken from it once. The test matters because
        // killpg with 0 would signal the application's own group.
        const pid_t g = slot.exchange(0);
        if (g > 0) ::killpg(g, SIGKILL);
    }
}

int claim_slot(pid_t pgid) {
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(kill_live_groups); });
    for (int i = 0; i < kSlots; ++i) {
        pid_t expected = 0;
        if (g_live[i].compare_exchange_strong(expected, pgid)) return i;
    }
    // With all 64 slots taken the group runs without one, and release_slot ignores the -1.
    return -1;
}

void release_slot(int slot, pid_t pgid) {
    if (slot < 0) return;
    pid_t expected = pgid;
    g_live[slot].compare_exchange_strong(expected, 0);
}

// Closes whichever ends are still held, so a throw in spawn leaks no pipe end; take hands an end
// over and leaves -1 behind.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

}  // namespace

ProcessGroup::ProcessGroup(boost::asio::any_io_executor executor, int pidfd)
    : executor_(executor), pidfd_(executor, pidfd) {}

std::shared_ptr<ProcessGroup> ProcessGroup::spawn(const SpawnSpec& spec, boost::asio::any_io_executor executor) {
    Pipe out, err;
    if (!spec.quiet && (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)) throw_os_error(errno);
    platform::ChildLaunch how{spec.program.string(), spec.args};
    how.in = spec.stdin_fd >= 0 ? spec.stdin_fd : platform::kChildDevNull;
    how.out = spec.quiet ? platform::kChildDevNull : out.fd[1];
    how.err = spec.quiet ? platform::kChildDevNull : err.fd[1];
    how.place = platform::ChildPlace::group;
    how.cwd = spec.cwd.string();
    how.env_set = spec.env;
    how.env_unset = spec.unset;
    how.dies_with_parent = true;
    how.limits = spec.limits;
    const platform::Launched child = platform::launch_child(how);
    if (child.error != 0) throw_os_error(child.error);
    const pid_t pid = child.pid;
    // The child now holds the write ends. If the application kept its copies, a reader would never
    // see the end of the output.
    if (!spec.quiet) {
        ::close(out.take(1));
        ::close(err.take(1));
    }

    // The child is not reaped before its pidfd is open, so the pid cannot have been reused.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first, as the calls below may overwrite errno.
        const int e = errno;
        ::killpg(pid, SIGKILL);
        platform::wait_child(pid);
        throw_os_error(e);
    }

    // terminate needs weak_from_this, so the group must live in a shared_ptr; the private
    // constructor rules out make_shared.
    auto g = std::shared_ptr<ProcessGroup>(new ProcessGroup(std::move(executor), pidfd));
    g->pid_ = pid;
    g->out_fd_ = out.take(0);
    g->err_fd_ = err.take(0);
    g->slot_ = claim_slot(pid);
    return g;
}

ProcessGroup::~ProcessGroup() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

core::Task<std::optional<int>> ProcessGroup::wait() {
    // A pidfd turns readable once the child has exited; it is not reaped yet, so the zombie
    // keeps the group id taken while the rest of the group is killed.
    boost::system::error_code ec;
    co_await pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Should the wait fail, the reap's kill ends the child rather than leaving it behind.
    co_return reap();
}

std::optional<int> ProcessGroup::reap() {
    // Held until reaped_ is set, so signal_group and terminate cannot run between the reap and the
    // flag.
    std::lock_guard lock(mutex_);
    std::optional<int> code;
    ::killpg(pid_, SIGKILL);
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &st, 0);
    } while (w < 0 && errno == EINTR);
    // A child that exited with 3 before the kill still reports 3; one ended by SIGKILL (9) reports
    // 137.
    if (w == pid_) {
        if (WIFEXITED(st))
            code = WEXITSTATUS(st);
        else if (WIFSIGNALED(st))
            code = 128 + WTERMSIG(st);
    }
    reaped_ = true;
    release_slot(slot_, pid_);
    if (grace_) grace_->cancel();
    return code;
}

void ProcessGroup::signal_group(int sig) {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::killpg(pid_, sig);
}

void ProcessGroup::terminate(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    ::killpg(pid_, SIGTERM);
    if (grace_) return;  // the first stop's deadline holds
    grace_.emplace(executor_, grace);
    // The handler holds a weak pointer, so it does not keep the group alive, and signal_group
    // checks reaped_ again when the timer fires.
    grace_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->signal_group(SIGKILL);
    });
}

void ProcessGroup::kill_now() { signal_group(SIGKILL); }

}  // namespace ovik::models
