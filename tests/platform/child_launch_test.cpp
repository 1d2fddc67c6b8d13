// The one child launcher: a child starts as from a shell, whatever this program and the
// calling thread have changed: SIGPIPE at its default, nothing blocked, none of this program's
// descriptors, its streams where asked, and the environment other programs get.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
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
