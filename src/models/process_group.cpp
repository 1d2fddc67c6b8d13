#include "models/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/spawn_env.hpp"

extern char** environ;

namespace ovik::models {
namespace {

// Groups still running, for the exit hook. Plain atomics: the hook takes no lock.
constexpr int kSlots = 64;
std::array<std::atomic<pid_t>, kSlots> g_live{};

void kill_live_groups() {
    for (auto& slot : g_live) {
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
    return -1;
}

void release_slot(int slot, pid_t pgid) {
    if (slot < 0) return;
    pid_t expected = pgid;
    g_live[slot].compare_exchange_strong(expected, 0);
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

void reap_blocking(pid_t pid, int* st) {
    while (::waitpid(pid, st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ProcessGroup::ProcessGroup(boost::asio::any_io_executor executor, int pidfd)
    : executor_(executor), pidfd_(executor, pidfd) {}

std::shared_ptr<ProcessGroup> ProcessGroup::spawn(const SpawnSpec& spec, boost::asio::any_io_executor executor) {
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_s;
    argv_s.push_back(spec.program.string());
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool overridden = false;
        for (const auto& [k, v] : spec.env)
            if (entry.starts_with(k + "=")) overridden = true;
        for (const auto& k : spec.unset)
            if (entry.starts_with(k + "=")) overridden = true;
        if (!overridden && platform::passed_to_children(entry)) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string program = spec.program.string();
    const std::string cwd = spec.cwd.string();

    Pipe out, err, status;
    if ((!spec.quiet && (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)) ||
        ::pipe2(status.fd, O_CLOEXEC) != 0)
        throw_os_error(errno);
    const int devnull = ::open("/dev/null", spec.quiet ? (O_RDWR | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC));
    if (devnull < 0) throw_os_error(errno);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(devnull);
        throw_os_error(e);
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the application already ended
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(spec.stdin_fd >= 0 ? spec.stdin_fd : devnull, 0);
        for (const auto& [resource, value] : spec.limits) {
            const rlimit limit{value, value};
            ::setrlimit(resource, &limit);
        }
        ::dup2(spec.quiet ? devnull : out.fd[1], 1);
        ::dup2(spec.quiet ? devnull : err.fd[1], 2);
        // Descriptors other threads opened without close-on-exec do not leak into the child.
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        int e = 0;
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(program.c_str(), argv.data(), envp.data());
            e = errno;
        }
        [[maybe_unused]] auto n = ::write(status.fd[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(devnull);
    ::setpgid(pid, pid);  // both sides set it, so the group exists whichever runs first
    ::close(status.take(1));
    if (!spec.quiet) {
        ::close(out.take(1));
        ::close(err.take(1));
    }

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status.fd[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    int st = 0;
    if (n > 0) {
        reap_blocking(pid, &st);
        throw_os_error(child_errno);
    }
    // The child is not reaped before its pidfd is open, so the pid cannot have been reused.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int e = errno;
        ::killpg(pid, SIGKILL);
        reap_blocking(pid, &st);
        throw_os_error(e);
    }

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
    std::lock_guard lock(mutex_);
    std::optional<int> code;
    ::killpg(pid_, SIGKILL);
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid_, &st, 0);
    } while (w < 0 && errno == EINTR);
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
    grace_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->signal_group(SIGKILL);
    });
}

void ProcessGroup::kill_now() { signal_group(SIGKILL); }

}  // namespace ovik::models
