#include "platform/elevated_run.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/child_launch.hpp"

namespace ovik::platform {
namespace {

std::mutex g_program_lock;
std::filesystem::path g_program = "/usr/bin/pkexec";
std::vector<std::filesystem::path> g_dirs = system_program_default_dirs();

// pkexec's own exit codes (its manual page).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

pid_t spawn_prompt(const std::filesystem::path& pkexec, const std::string& program, const std::vector<std::string>& args,
                   int input) {
    ChildLaunch how{pkexec.string(), {"--disable-internal-agent", program}};
    how.args.insert(how.args.end(), args.begin(), args.end());
    how.in = input;
    how.err = kChildInherit;
    const Launched child = launch_child(how);
    if (child.error == ENOENT || child.error == ENOTDIR) throw Error(kNoElevationProgramText);
    if (child.error != 0) throw_os_error(child.error);
    return child.pid;
}

std::string missing_program_text(const std::string& name) { return "Couldn't find " + name + " in the system's folders."; }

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

std::string required_system_program(const std::string& name) {
    const auto path = system_program(name);
    if (!path.is_absolute()) throw Error(missing_program_text(name));
    return path.string();
}

void run_elevated(const std::string& program, const std::vector<std::string>& args, std::stop_token stop, int input) {
    if (!program.starts_with('/')) throw Error(missing_program_text(program));
    const pid_t pid = spawn_prompt(elevation_program(), program, args, input);
    // A pidfd names this child only, even after it is reaped and its number reused.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int code = 0;
    {
        // While pkexec waits at its prompt it still runs as the user, who may end it; once the
        // program runs as root the signal is refused and the wait goes on.
        std::stop_callback on_stop(stop, [pidfd] {
            if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        });
        code = wait_child(pid);
    }
    if (pidfd >= 0) ::close(pidfd);
    if (code == 0) return;
    if (code == kDismissed) throw ElevationCancelled();
    if (code == kNotAuthorised) throw Error(kElevationRefusedText);
    throw ElevatedProgramFailed(program, code);
}

void run_elevated_script(const std::string& script, const std::vector<std::string>& args, std::stop_token stop, int input) {
    // The script's own exit (an `exit` in it, or an `exec`) ends the subshell only; the shell
    // around it maps the end.
    const std::string wrapped = "(\n" + script + "\n)\nr=$?\ncase $r in 126|127) exit " +
                                std::to_string(kScriptExitInsteadOfPkexecs) + " ;; esac\nexit \"$r\"\n";
    std::vector<std::string> words{"-c", wrapped, "sh"};
    words.insert(words.end(), args.begin(), args.end());
    run_elevated(required_system_program("sh"), words, std::move(stop), input);
}

}  // namespace ovik::platform
