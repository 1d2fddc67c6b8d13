#pragma once
// Starting another program that this program waits for or leaves running: the one place such a
// child is set up. It gets the environment other programs get (spawn_env.hpp), none of this
// program's descriptors (asio opens its sockets without close-on-exec), its standard streams as
// asked, and its signals as a program started from a shell has them: SIGPIPE, which this
// program ignores, back to its default, no handler of this program's, and nothing blocked,
// whatever the calling thread blocks. A step of that set-up that fails (closing the inherited
// descriptors, say) starts nothing and is the launch's error.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::platform {

// Where one of the child's standard streams goes, besides a descriptor of this process.
inline constexpr int kChildDevNull = -1;
inline constexpr int kChildInherit = -2;  // this program's own stream

// Where the child stands among this program's processes.
enum class ChildPlace {
    inherit,  // this program's process group and session
    group,    // a process group of its own, whose id is the child's pid: a killpg reaches all it starts
    session,  // a session of its own: nothing that ends this program's ends it
    // A session of its own, started by a middle process that ends at once: the program is not
    // this program's child (nobody here waits for it, and it leaves no zombie behind), and as
    // no session leader it can never take a controlling terminal.
    detached,
};

struct ChildLaunch {
    std::string program;  // a path, or a name without "/" looked up on PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    int in = kChildDevNull;
    int out = kChildDevNull;
    int err = kChildDevNull;
    ChildPlace place = ChildPlace::inherit;
    std::string cwd;  // its working folder; empty: this program's
    std::vector<std::pair<std::string, std::string>> env_set;  // set on top of the environment
    std::vector<std::string> env_unset;                        // taken out of it
    // SIGKILL to the child when the thread that launched it ends (PR_SET_PDEATHSIG follows the
    // thread, not the process): launch from a thread that lives as long as the application.
    // Not for a detached child, whose parent ends at once.
    bool dies_with_parent = false;
    // Resource limits (RLIMIT_AS, RLIMIT_CPU, ...), soft and hard, set before the program runs.
    // One that cannot be set leaves the limit the child already had, which is lower: only
    // raising a hard limit is refused.
    std::vector<std::pair<int, rlim_t>> limits;
};

struct Launched {
    pid_t pid = -1;  // 0 for a detached child, which is not this program's to wait for
    int error = 0;   // when no child started: the failing step's errno (ENOENT: no such program)
};
Launched launch_child(const ChildLaunch& how);

// Waits for a launched child: its exit code, 128 + the signal for one a signal ended, 1 when
// its end cannot be read.
int wait_child(pid_t pid);

// Runs the program to its end (`how.out` is a pipe of its own) and gives what it wrote on its
// standard output, the first `cap` bytes of it; none when it did not start or did not exit
// with code 0. Blocks until it ends; not for a detached child.
std::optional<std::string> child_output(ChildLaunch how, std::size_t cap);

}  // namespace ovik::platform
