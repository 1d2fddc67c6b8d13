#include "platform/elevated_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace ovik::platform {
namespace {

std::mutex g_program_lock;
std::filesystem::path g_program = "/usr/bin/pkexec";
std::vector<std::filesystem::path> g_dirs = system_program_default_dirs();

// pkexec's own exit codes (its manual page).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

pid_t spawn_prompt(const std::filesystem::path& pkexec, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{pkexec.string(), program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // None of the program's sockets or files (asio opens them without close-on-exec).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, pkexec.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == ENOENT || rc == ENOTDIR) throw Error(kNoElevationProgramText);
    if (rc != 0) throw_os_error(rc);
    return pid;
}

int wait_exit(pid_t pid) {
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return 1;  // unreadable, as a failure
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

}  // namespace

std::filesystem::path elevation_program() {
    std::lock_guard hold(g_program_lock);
    return g_program;
}

void elevation_program_set(std::filesystem::path path) {
    std::lock_guard hold(g_program_lock);
    g_program = std::move(path);
}

const std::vector<std::filesystem::path>& system_program_default_dirs() {
    static const std::vector<std::filesystem::path> dirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    return dirs;
}

void system_program_dirs_set(std::vector<std::filesystem::path> dirs) {
    std::lock_guard hold(g_program_lock);
    g_dirs = std::move(dirs);
}

std::filesystem::path system_program(const std::string& name) {
    std::lock_guard hold(g_program_lock);
    for (const auto& dir : g_dirs) {
        const auto path = dir / name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

void run_elevated(const std::string& program, const std::vector<std::string>& args, std::stop_token stop) {
    const pid_t pid = spawn_prompt(elevation_program(), program, args);
    // A pidfd names this child only, even after it is reaped and its number reused.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int code = 0;
    {
        // While pkexec waits at its prompt it still runs as the user, who may end it; once the
        // program runs as root the signal is refused and the wait goes on.
        std::stop_callback on_stop(stop, [pidfd] {
            if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        });
        code = wait_exit(pid);
    }
    if (pidfd >= 0) ::close(pidfd);
    if (code == 0) return;
    if (code == kDismissed) throw ElevationCancelled();
    if (code == kNotAuthorised) throw Error(kElevationRefusedText);
    throw Error(program + " exited with code " + std::to_string(code));
}

}  // namespace ovik::platform
