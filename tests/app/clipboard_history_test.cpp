// The clipboard history from a desktop clipboard manager on a private bus: the first 40
// non-empty texts in its order, a failed call as "error", and "unsupported" without one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipboard_history.hpp"
#include "platform/klipper_history.hpp"

extern char** environ;

namespace {

// A child whose first output line is read; ended (it never ends by itself) when it goes.
class Proc {
public:
    explicit Proc(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn " + args[0]);
    }
    ~Proc() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    std::string line() {
        std::string s;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct PrivateBus {
    Proc daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address = daemon.line();
};

}  // namespace

TEST(ClipboardHistory, ReadsTheManagersTexts) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    {
        Proc klipper({OVIK_FAKE_KLIPPER, bus.address, "ok", "60"});
        ASSERT_EQ(klipper.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "ok");
        EXPECT_TRUE(h["message"].is_null());
        ASSERT_EQ(h["items"].size(), 40u);
        EXPECT_EQ(h["items"][0], "entry 1");
        EXPECT_EQ(h["items"][1], "entry 2");
        EXPECT_EQ(h["items"][39], "entry 59");  // every third one empty: 40 texts in 60 entries
    }
    {
        Proc klipper({OVIK_FAKE_KLIPPER, bus.address, "fail"});
        ASSERT_EQ(klipper.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "error");
        EXPECT_TRUE(h["items"].empty());
        EXPECT_NE(h["message"].get<std::string>().find("the history is unavailable"), std::string::npos);
    }
}

TEST(ClipboardHistory, UnsupportedWithoutManager) {
    PrivateBus bus;
    for (const std::string& address : {bus.address, std::string("unix:path=/nonexistent/bus")}) {
        const auto h = ovik::app::clipboard_history_read(address);
        EXPECT_EQ(h.dump(), nlohmann::ordered_json({{"status", "unsupported"},
                                                    {"items", nlohmann::ordered_json::array()},
                                                    {"message", ovik::platform::kClipboardUnsupported}})
                                .dump());
    }
}
