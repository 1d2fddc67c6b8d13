// The one child launcher: a child starts as from a shell, whatever this program and the
// calling thread have changed: SIGPIPE at its default, nothing blocked, none of this program's
// descriptors, its streams where asked, and the environment other programs get; and where it
// was asked to stand (a group or session of its own, or detached), in its folder, with its
// environment changes, limits and death signal.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_session.hpp"
#include "platform/child_launch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace p = ovik::platform;

namespace {

// What a child wrote on its standard output, through `file`.
std::string child_report(const std::string& program, const std::vector<std::string>& args, const std::string& file) {
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    p::ChildLaunch how{program, args};
    how.out = out;
    const p::Launched child = p::launch_child(how);
    ::close(out);
    EXPECT_EQ(child.error, 0);
    EXPECT_EQ(p::wait_child(child.pid), 0);
    return ovik::test::read_file(file);
}

}  // namespace

TEST(ChildLaunch, AChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
    ovik::test::TempFolder dir;
    // What the program does (builder.cpp) and what a thread of it may do.
    struct sigaction old_pipe{};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as asio opens sockets
    ovik::test::ScopedEnvVar sound(p::kSoundNameVariable, std::string("media.name=qel"));
    ovik::test::ScopedEnvVar kept("OVIK_CHILD_SEES", std::string("yes"));

    // grep reads its own signals (a shell would clear its mask first); the shell's ls lists the
    // shell's descriptors (a simple command that is not the script's last: no pipe of the
    // shell's is open meanwhile, and the shell does not exec it in its own place).
    const std::string signals = child_report("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, dir / "signals");
    const std::string fds = child_report("/bin/sh", {"-c", "ls /proc/$$/fd; :"}, dir / "fds");
    const std::string env =
        child_report("/bin/sh", {"-c", "echo \"${PULSE_PROP_OVERRIDE-unset} ${OVIK_CHILD_SEES-unset}\""}, dir / "env");

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_NE(signals.find("SigBlk:\t0000000000000000\n"), std::string::npos) << signals;
    // The ignored set in hexadecimal, signal n its bit n - 1 (what ran this test may ignore others).
    const auto ign = signals.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << signals;
    EXPECT_EQ(std::stoull(signals.substr(ign + 8, 16), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << signals;
    // Standard input, output and error only: not the descriptor opened without close-on-exec.
    EXPECT_EQ(fds, "0\n1\n2\n") << "the program's descriptor was " << leaked;
    EXPECT_EQ(env, "unset yes\n");
}

TEST(ChildLaunch, AMissingProgramAndAnExitCodeReadAsTheyAre) {
    const p::Launched missing = p::launch_child({"/nonexistent/program", {}});
    EXPECT_EQ(missing.pid, -1);
    EXPECT_EQ(missing.error, ENOENT);
    const struct {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& c : cases) {
        const p::Launched child = p::launch_child({"sh", {"-c", c.script}});  // found on PATH
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(p::wait_child(child.pid), c.code) << c.script;
    }
}

namespace {

// Where a child stands, from its own /proc entry: its pid, parent, group and session.
struct Standing {
    pid_t pid = 0, parent = 0, group = 0, session = 0;
};

const char* kStandingScript =
    "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo \"$pid $ppid $pgrp $sid\" > \"$0.part\"; mv \"$0.part\" \"$0\"";

Standing standing_in(const std::string& file) {
    Standing s;
    std::istringstream(ovik::test::read_file(file)) >> s.pid >> s.parent >> s.group >> s.session;
    return s;
}

}  // namespace

TEST(ChildLaunch, AChildStandsInThisProgramsGroupItsOwnGroupItsOwnSessionOrDetached) {
    ovik::test::TempFolder dir;
    const pid_t me = ::getpid(), my_group = ::getpgrp(), my_session = ::getsid(0);
    for (const auto place : {p::ChildPlace::inherit, p::ChildPlace::group, p::ChildPlace::session, p::ChildPlace::detached}) {
        const std::string file = dir / ("standing" + std::to_string(static_cast<int>(place)));
        p::ChildLaunch how{"/bin/sh", {"-c", kStandingScript, file}};
        how.place = place;
        const p::Launched child = p::launch_child(how);
        ASSERT_EQ(child.error, 0);
        if (place == p::ChildPlace::detached) {
            // Nobody here waits for it: its report is awaited.
            EXPECT_EQ(child.pid, 0);
            for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            EXPECT_EQ(p::wait_child(child.pid), 0);
        }
        const Standing s = standing_in(file);
        switch (place) {
            case p::ChildPlace::inherit:
                EXPECT_EQ(s.parent, me);
                EXPECT_EQ(s.group, my_group);
                EXPECT_EQ(s.session, my_session);
                break;
            case p::ChildPlace::group:
                EXPECT_EQ(s.parent, me);
                EXPECT_EQ(s.group, child.pid);
                EXPECT_EQ(s.session, my_session);
                break;
            case p::ChildPlace::session:
                EXPECT_EQ(s.session, child.pid);
                EXPECT_EQ(s.group, child.pid);
                break;
            case p::ChildPlace::detached:
                ASSERT_GT(s.pid, 0);
                EXPECT_NE(s.parent, me);  // left to init (or a subreaper) by the middle process
                EXPECT_NE(s.session, my_session);
                EXPECT_NE(s.session, s.pid);  // no session leader: it can take no terminal
                break;
        }
    }
}

TEST(ChildLaunch, TheFolderTheEnvironmentAndTheLimitsAreTheChilds) {
    ovik::test::TempFolder dir;
    std::filesystem::create_directories(dir / "work");
    ovik::test::ScopedEnvVar kept("OVIK_CHILD_KEPT", std::string("mine")), dropped("OVIK_CHILD_DROPPED", std::string("mine"));
    const std::string file = dir / "report";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    p::ChildLaunch how{"/bin/sh",
                       {"-c", "echo \"$(pwd -P) ${OVIK_CHILD_KEPT-unset} ${OVIK_CHILD_SET-unset} ${OVIK_CHILD_DROPPED-unset} $(ulimit -n)\""}};
    how.out = out;
    how.cwd = std::filesystem::canonical(dir / "work").string();
    how.env_set = {{"OVIK_CHILD_SET", "given"}};
    how.env_unset = {"OVIK_CHILD_DROPPED"};
    how.limits = {{RLIMIT_NOFILE, 77}};
    const p::Launched child = p::launch_child(how);
    ::close(out);
    ASSERT_EQ(child.error, 0);
    EXPECT_EQ(p::wait_child(child.pid), 0);
    EXPECT_EQ(ovik::test::read_file(file), how.cwd + " mine given unset 77\n");

    // A folder that is not there starts nothing.
    how.cwd = dir / "none";
    how.out = p::kChildDevNull;
    const p::Launched none = p::launch_child(how);
    EXPECT_EQ(none.pid, -1);
    EXPECT_EQ(none.error, ENOENT);
}

TEST(ChildLaunch, AChildThatDiesWithItsParentEndsWithTheThreadThatLaunchedIt) {
    p::Launched child;
    std::thread([&] {
        p::ChildLaunch how{"/bin/sleep", {"120"}};
        how.dies_with_parent = true;
        child = p::launch_child(how);
    }).join();
    ASSERT_EQ(child.error, 0);
    EXPECT_EQ(p::wait_child(child.pid), 128 + SIGKILL);
}

TEST(ChildLaunch, AChildWhoseInheritedDescriptorsCannotBeClosedDoesNotStart) {
    // A thread whose close_range fails (a seccomp filter, which its children inherit): the
    // program would otherwise run with this program's descriptors.
    p::Launched child;
    bool filtered = false;
    std::thread([&] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (filtered) child = p::launch_child({"/bin/true", {}});
    }).join();
    if (!filtered) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(child.pid, -1);
    EXPECT_EQ(child.error, ENOSYS);
}
