#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"

extern char** environ;

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::BridgeRefused;
using ovik::test::Json;

namespace {

std::filesystem::path make_temp_dir() {
    std::string pattern = ::testing::TempDir() + "e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The program under test, in its own process group; killed (with the group) unless it
// exited by itself, so a failing test leaves no process behind.
class Child {
public:
    Child(const std::string& binary, const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
        }
    }

    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // One line of the child's standard output, without its line break.
    std::string read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no line on the child's stdout in time");
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n == 0) throw std::runtime_error("the child closed its stdout");
            if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The raw wait status once the child ended, or nothing after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// The parent's environment with the folders and the shell pinned to the test's own.
std::vector<std::string> child_env(const std::filesystem::path& home) {
    static const char* const drop[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "QEL_BRIDGE_PORT", "QEL_SHELL", "XDG_RUNTIME_DIR"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(drop), std::end(drop), name) == std::end(drop)) env.push_back(entry);
    }
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back("QEL_BRIDGE_PORT=0");
    env.push_back("QEL_SHELL=headless");
    return env;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BridgeE2e, DrivesTheRealProgramThroughTheBridge) {
    const auto home = make_temp_dir();
    {
        Child app(OVIK_BINARY, child_env(home));

        // The bridge line on stdout, and the same in bridge.json (0600).
        const std::string line = app.read_line(30s);
        const Json bridge = Json::parse(line);
        ASSERT_TRUE(bridge["port"].is_number_unsigned());
        ASSERT_TRUE(bridge["token"].is_string());
        const auto port = bridge["port"].get<std::uint16_t>();
        const auto token = bridge["token"].get<std::string>();
        const auto file = home / "data" / "vode.qel.desktop" / "bridge.json";
        EXPECT_EQ(read_file(file), line);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        try {
            BridgeClient refused(port, "/ipc?window=main");
            ADD_FAILURE() << "the bridge let a client in without the token";
        } catch (const BridgeRefused& e) {
            EXPECT_EQ(e.status, 401);
        }

        auto page = BridgeClient::ipc(port, token, "main");

        auto r = page->invoke("path_exists", {{"path", home.string()}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, true);
        r = page->invoke("path_exists", {{"path", (home / "no-such-thing").string()}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, false);

        const std::string pointer = (home / "pointers" / "data-dir.txt").string();
        r = page->invoke("data_dir_set", {{"pointerPath", pointer}, {"dir", "/srv/library one"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, nullptr);
        r = page->invoke("data_dir_get", {{"pointerPath", pointer}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, "/srv/library one");

        r = page->invoke("nope_nope");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Command nope_nope not found");

        r = page->invoke("data_dir_get", Json::object());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error,
                  "invalid args `pointerPath` for command `data_dir_get`: command data_dir_get missing required key pointerPath");

        // What the program did to its main window, as the desktop sees it.
        auto desktop = BridgeClient::platform(port, token);
        const Json windows = desktop->windows();
        ASSERT_EQ(windows.size(), 1u) << windows.dump();
        EXPECT_EQ(windows[0]["label"], "main");
        EXPECT_EQ(windows[0]["title"], "Qel Vevu");
        EXPECT_EQ(windows[0]["width"], 1100);
        EXPECT_EQ(windows[0]["height"], 740);
        EXPECT_EQ(windows[0]["visible"], true);

        // Closing the main window ends the program with status 0.
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.wait_exit(30s);
        ASSERT_TRUE(status.has_value()) << "the program did not exit after its main window closed";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
