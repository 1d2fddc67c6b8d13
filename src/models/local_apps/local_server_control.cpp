#include "models/local_apps/local_server_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "models/local_apps/tool_run.hpp"
#include "platform/spawn_env.hpp"


namespace fs = std::filesystem;

namespace ovik::models {

bool spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
    // Everything the children need is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = program.string();
    const std::string cwd = program.has_parent_path() ? program.parent_path().string() : ".";

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    platform::ChildEnvironment env;
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        const pid_t server = ::fork();
        if (server != 0) ::_exit(server < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // Only the status pipe stays open across exec, and it closes there.
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        int e = 0;
        if (::chdir(cwd.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(path.c_str(), argv.data(), env.envp());
            e = errno;
        }
        [[maybe_unused]] auto n = ::write(status[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(devnull);
    ::close(status[1]);
    if (middle < 0) {
        ::close(status[0]);
        return false;
    }
    int st = 0;
    while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    const bool middle_ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return middle_ok && n == 0;
}

int signal_own_processes(const fs::path& proc, const std::string& name) {
    int signalled = 0;
    const uid_t me = ::getuid();
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm_in(it->path() / "comm");
        std::string comm;
        if (!std::getline(comm_in, comm) || comm != name) continue;
        // "pid (comm) S ...": the state follows the last ")"; a zombie has already ended.
        std::ifstream stat_in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::ifstream status_in(it->path() / "status");
        bool own = false;
        for (std::string line; std::getline(status_in, line);) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream fields(line.substr(4));
            unsigned long real = 0;
            own = static_cast<bool>(fields >> real) && real == me;
            break;
        }
        if (!own) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry));
        if (::kill(pid, SIGTERM) == 0) ++signalled;
    }
    return signalled;
}

void local_server_launch(const DiscoveryEnv& env, const std::string& app) {
    if (app == "ollama") {
        const auto program = find_program(ollama_candidate_dirs(env), "ollama");
        if (!program) throw Error("notfound");
        if (!spawn_detached(*program, {"serve"})) throw Error("spawn");
        return;
    }
    if (app == "lmstudio") {
        const auto lms = find_lms(env);
        if (!lms) throw Error("nocli");
        if (!spawn_detached(*lms, {"server", "start"})) throw Error("spawn");
        return;
    }
    throw Error("unsupported");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<void> local_server_stop_all(core::Runtime& rt, DiscoveryEnv env, std::string app, fs::path proc) {
    if (app == "ollama") {
        auto scan = rt.run_blocking([proc] { return signal_own_processes(proc, "ollama"); });
        if (co_await std::move(scan) == 0) throw Error("stop");
        co_return;
    }
    if (app != "lmstudio") throw Error("unsupported");
    const auto lms = find_lms(env);
    if (!lms) throw Error("nocli");
    auto run = run_tool(rt, *lms, {"server", "stop"}, lms->parent_path(), std::nullopt);
    const ToolRun r = co_await std::move(run);
    if (r.kind != ToolRun::Kind::Exited || r.exit_code != 0) throw Error("stop");
}

}  // namespace ovik::models
