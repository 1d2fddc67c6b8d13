/*
 * Starts and stops local model servers as separate programs. A start finds the program and
 * launches it detached, so success means that it was launched, not that the server answers yet. A
 * stop either scans a proc folder and signals the matching processes, or runs the command line
 * tool and judges its exit status.
 */
#include "models/local_apps/local_server_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "models/local_apps/tool_run.hpp"
#include "platform/child_launch.hpp"

namespace fs = std::filesystem;

namespace ovik::models {

bool spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
    platform::ChildLaunch how{program.string(), args};
    how.place = platform::ChildPlace::detached;
    how.cwd = program.has_parent_path() ? program.parent_path().string() : ".";
    return platform::launch_child(how).error == 0;
}

int signal_own_processes(const fs::path& proc, const std::string& name) {
    int signalled = 0;
    const uid_t me = ::getuid();
    std::error_code ec;
    // The error_code forms end the scan quietly when the folder cannot be read. A process may also
    // vanish between the reads below; its files then yield nothing and it is skipped.
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm_in(it->path() / "comm");
        std::string comm;
        // Linux cuts comm to 15 bytes, so a longer name would never match.
        if (!std::getline(comm_in, comm) || comm != name) continue;
        // "pid (comm) S ...": the state follows the last ")"; a zombie has already ended.
        std::ifstream stat_in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
        // Searched from the end because comm may itself hold a ")": in "42 (a) b) S 1" the last
        // one is at index 8 and the state at 10.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::ifstream status_in(it->path() / "status");
        bool own = false;
        for (std::string line; std::getline(status_in, line);) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream fields(line.substr(4));
            unsigned long real = 0;
            // The first number on the line is the real user id. Without a Uid line own stays false
            // and the process is left alone.
            own = static_cast<bool>(fields >> real) && real == me;
            break;
        }
        if (!own) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry));
        // Counts signals delivered, not processes ended: SIGTERM only asks, and nothing here waits
        // for the exit.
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
        // The scan reads many small files, so it runs on the blocking pool, with its own copy of
        // proc.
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
