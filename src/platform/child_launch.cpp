#include "platform/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/spawn_env.hpp"

namespace ovik::platform {
namespace {

// The program's path: a name without "/" is looked up on this program's PATH as execvp looks
// it up, before the fork (the child may not allocate).
int program_path(const std::string& program, std::string& path) {
    if (program.find('/') != std::string::npos) {
        path = program;
        return 0;
    }
    if (program.empty()) return ENOENT;
    const char* var = std::getenv("PATH");
    std::string_view dirs = var != nullptr ? var : "/bin:/usr/bin";
    int error = ENOENT;
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                return 0;
            }
            error = EACCES;
        }
        if (colon == std::string_view::npos) return error;
        dirs.remove_prefix(colon + 1);
    }
}

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct LaunchPlan {
    const ChildLaunch& how;
    const char* path;
    char** argv;
    char** envp;
    pid_t parent;
    int status;  // the write end of the pipe that carries a failing step's errno
};

[[noreturn]] void child_fails(int status, int error) {
    [[maybe_unused]] const auto n = ::write(status, &error, sizeof error);
    ::_exit(127);
}

int stream_to(int target, int source) {
    if (source == kChildInherit) return 0;
    const int fd = source == kChildDevNull ? ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC) : source;
    if (fd < 0) return errno;
    // dup2 onto itself keeps close-on-exec set.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
    return ::dup2(fd, target) == target ? 0 : errno;
}

// No handler of this program's may run in the child, on its copy of the program's state (a
// handler that writes to the runtime's signal pipe would wake this program), and an ignored
// SIGPIPE would stay ignored across exec. Every signal is blocked meanwhile.
void default_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction was {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &was) != 0) continue;
        if (sig != SIGPIPE && (was.sa_handler == SIG_DFL || was.sa_handler == SIG_IGN)) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_child(const LaunchPlan& plan) {
    const ChildLaunch& how = plan.how;
    if (how.place == ChildPlace::group && ::setpgid(0, 0) != 0) child_fails(plan.status, errno);
    if (how.place == ChildPlace::session && ::setsid() < 0) child_fails(plan.status, errno);
    if (how.dies_with_parent && how.place != ChildPlace::detached) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan.status, errno);
        if (::getppid() != plan.parent) ::_exit(127);  // the application already ended
    }
    for (const auto& [resource, value] : how.limits) {
        const rlimit limit{value, value};
        ::setrlimit(resource, &limit);  // refused only above a lower hard limit, which then holds
    }
    default_signals();
    for (const auto& [target, source] : {std::pair{0, how.in}, std::pair{1, how.out}, std::pair{2, how.err}})
        if (const int e = stream_to(target, source); e != 0) child_fails(plan.status, e);
    // Descriptors other threads opened without close-on-exec do not reach the program; where
    // they cannot be marked, it does not start.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) child_fails(plan.status, errno);
    if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) child_fails(plan.status, errno);
    ::execve(plan.path, plan.argv, plan.envp);
    child_fails(plan.status, errno);
}

// The middle process of a detached launch: a session of its own, the program started from it
// and left to init when it ends at once.
[[noreturn]] void run_middle(const LaunchPlan& plan) {
    if (::setsid() < 0) child_fails(plan.status, errno);
    const pid_t program = ::fork();
    if (program == 0) run_child(plan);
    if (program < 0) child_fails(plan.status, errno);
    ::_exit(0);
}

void reap_launched(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Launched launch_child(const ChildLaunch& how) {
    std::string path;
    if (const int e = program_path(how.program, path); e != 0) return {-1, e};
    std::vector<std::string> words{how.program};
    words.insert(words.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ChildEnvironment env(how.env_set, how.env_unset);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return {-1, errno};
    const LaunchPlan plan{how, path.c_str(), argv.data(), env.envp(), ::getpid(), status[1]};
    // Blocked until the child has put this program's handlers aside.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status[0]);
        if (how.place == ChildPlace::detached) run_middle(plan);
        run_child(plan);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        return {-1, fork_error};
    }
    // Both sides set the group, so it exists whichever runs first (the child's exec may come
    // first, and then refuses this one: the group is set all the same).
    if (how.place == ChildPlace::group) ::setpgid(pid, pid);
    if (how.place == ChildPlace::detached) reap_launched(pid);

    // Closed at the program's exec: no bytes mean it runs.
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n > 0) {
        if (how.place != ChildPlace::detached) reap_launched(pid);
        return {-1, child_error != 0 ? child_error : ECHILD};
    }
    return {how.place == ChildPlace::detached ? 0 : pid, 0};
}

std::optional<std::string> child_output(ChildLaunch how, std::size_t cap) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    how.out = out[1];
    const Launched child = launch_child(how);
    ::close(out[1]);
    std::string text;
    if (child.error == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buf, std::min(static_cast<std::size_t>(n), cap - std::min(cap, text.size())));
        }
    }
    ::close(out[0]);
    if (child.error != 0 || wait_child(child.pid) != 0) return std::nullopt;
    return text;
}

int wait_child(pid_t pid) {
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return 1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

}  // namespace ovik::platform
