#pragma once
// Starting another program that this program waits for or leaves running: the one place such a
// child is set up. It gets the environment other programs get (spawn_env.hpp), none of this
// program's descriptors (asio opens its sockets without close-on-exec), its standard streams as
// asked, and its signals as a program started from a shell has them: SIGPIPE, which this
// program ignores, back to its default, and nothing blocked, whatever the calling thread blocks.
// (Process groups, with their limits and death signal, are started by models/process_group.)
#include <sys/types.h>

#include <string>
#include <vector>

namespace ovik::platform {

// Where one of the child's standard streams goes, besides a descriptor of this process.
inline constexpr int kChildDevNull = -1;
inline constexpr int kChildInherit = -2;  // this program's own stream

struct ChildLaunch {
    std::string program;  // a path, or a name without "/" looked up on PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    int in = kChildDevNull;
    int out = kChildDevNull;
    int err = kChildDevNull;
    bool new_session = false;  // a session of its own: nothing that ends this program's ends it
};

struct Launched {
    pid_t pid = -1;
    int error = 0;  // when no child started: posix_spawn's answer (ENOENT: no such program)
};
Launched launch_child(const ChildLaunch& how);

// Waits for a launched child: its exit code, 128 + the signal for one a signal ended, 1 when
// its end cannot be read.
int wait_child(pid_t pid);

}  // namespace ovik::platform
