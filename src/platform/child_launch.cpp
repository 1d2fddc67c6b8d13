#include "platform/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/spawn_env.hpp"

namespace ovik::platform {
namespace {

void stream_action(posix_spawn_file_actions_t& actions, int target, int source) {
    if (source == kChildInherit) return;
    if (source == kChildDevNull) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        return;
    }
    posix_spawn_file_actions_adddup2(&actions, source, target);
}

}  // namespace

Launched launch_child(const ChildLaunch& how) {
    std::vector<std::string> words{how.program};
    words.insert(words.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    stream_action(actions, 0, how.in);
    stream_action(actions, 1, how.out);
    stream_action(actions, 2, how.err);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    const int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (how.new_session ? POSIX_SPAWN_SETSID : 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags));

    ChildEnvironment env;
    Launched out;
    const int rc = ::posix_spawnp(&out.pid, how.program.c_str(), &actions, &attr, argv.data(), env.envp());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) out = {-1, rc};
    return out;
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
