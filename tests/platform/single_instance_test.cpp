// The later launch's hand-over: a launch reaches the running instance whole; a peer of another
// user and messages of the wrong shape get no acknowledgement and change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace std::chrono_literals;
using platform::LaunchHandover;

namespace {

// Member order matters: the server comes last, so everything its callback touches exists before it
// starts and outlives it on destruction. The callback appends under the mutex and fulfils the
// promise on the first launch only, because a second set_value would throw; later launches show up
// only in the vector.
struct Listening {
    test::TempFolder dir;
    std::filesystem::path socket = std::filesystem::path(dir.path()) / "sim.d" / "handover.sock";
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
    std::mutex mutex;
    std::vector<LaunchHandover> launches;
    std::promise<void> first;
    platform::HandoverServer server{runtime, socket, [this](LaunchHandover l) {
                                        std::lock_guard lock(mutex);
                                        launches.push_back(std::move(l));
                                        if (launches.size() == 1) first.set_value();
                                    }};
};

}  // namespace

TEST(SingleInstance, ALaterLaunchIsHandedOverWholeToThePrivateSocket) {
    Listening l;
    struct stat st {};
    // Nothing in the test creates this directory, so its existence and mode come from starting the
    // server. The 0777 mask strips the file type bits that stat also reports.
    ASSERT_EQ(::stat(l.socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(l.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const LaunchHandover sent{{"/usr/bin/qel-vevu", "--tray", "qelchat://card?id=1", "a b.png"}, "/home/u"};
    EXPECT_TRUE(platform::hand_over(l.socket, sent, 5s));
    // Waiting on the promise keeps the check independent of whether the callback has already run
    // when hand_over returns.
    ASSERT_EQ(l.first.get_future().wait_for(5s), std::future_status::ready);
    // Declared after l, the lock is released before the server and mutex are destroyed.
    std::lock_guard lock(l.mutex);
    ASSERT_EQ(l.launches.size(), 1u);
    EXPECT_EQ(l.launches[0].argv, sent.argv);
    EXPECT_EQ(l.launches[0].cwd, sent.cwd);
}

TEST(SingleInstance, OnlyTheExactMessageShapeIsTaken) {
    // An empty argv and an empty cwd are still the right shape; a single non-string element, as in
    // ["p",1], rejects the whole message.
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {R"({"argv":["p","x"],"cwd":"/"})", true},
        {R"({"argv":[],"cwd":""})", true},
        {R"({"argv":["p"],"cwd":"/","cwd":"/etc"})", false},  // duplicate key
        {R"({"argv":["p",1],"cwd":"/"})", false},
        {R"({"argv":"p","cwd":"/"})", false},
        {R"({"argv":["p"]})", false},
        {R"({"argv":["p"],"cwd":"/","more":1})", false},
        {R"(["p"])", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::HandoverServer::parse(c.text).has_value(), c.taken) << c.text;
}

TEST(SingleInstance, APeerOfAnotherUserIsDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Listening l;
    // Opened up so that the other user can reach the socket at all: only the peer check stays.
    std::filesystem::permissions(l.dir.path(), std::filesystem::perms::all);
    // Undoes the 0700 and 0600 modes the first test expects, which would otherwise stop the other
    // user before any peer check.
    std::filesystem::permissions(l.socket.parent_path(), std::filesystem::perms::all);
    std::filesystem::permissions(l.socket, std::filesystem::perms::all);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, since setgid would fail once setuid has given up root. _exit
        // skips destructors, so the child never tears down its copy of Listening.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(platform::hand_over(l.socket, {{"p", "x.png"}, "/"}, 2s) ? 1 : 0);
    }
    // Exit code 0 means refused, 1 acknowledged, 2 that the identity switch failed. The message
    // prints the raw wait status, so on Linux code 1 appears as 256.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // A launch of our own still gets through afterwards; the other user's never arrived.
    EXPECT_TRUE(platform::hand_over(l.socket, {{"p", "mine"}, "/"}, 5s));
    ASSERT_EQ(l.first.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(l.mutex);
    // Had the child's launch been delivered too, this would be 2.
    ASSERT_EQ(l.launches.size(), 1u);
    EXPECT_EQ(l.launches[0].argv.back(), "mine");
}
