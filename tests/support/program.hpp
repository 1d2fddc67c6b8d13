#pragma once
// The real program as a child process for end-to-end tests: its own process group (killed
// with the group unless it exited by itself), its folders pinned to a test folder, and the
// bridge line read from its standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bridge_client.hpp"

extern char** environ;

namespace ovik::test {

using namespace std::chrono_literals;

inline std::filesystem::path make_temp_dir() {
    std::string pattern = ::testing::TempDir() + "e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Removes a folder with everything in it when the test's scope ends, however it ends.
struct RemovedAtEnd {
    std::filesystem::path dir;
    ~RemovedAtEnd() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The program under test, in its own process group; killed (with the group) unless it
// exited by itself, so a failing test leaves no process behind.
class Child {
public:
    // `merge_stderr`: the child's standard error comes through read_line() too.
    Child(const std::string& binary, const std::vector<std::string>& env, const std::vector<std::string>& args = {},
          bool merge_stderr = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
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

    // Whatever the child still writes until it closes its output or `timeout` passes: for a
    // failure's message.
    std::string rest(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string out = std::move(pending_);
        pending_.clear();
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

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
inline std::vector<std::string> child_env(const std::filesystem::path& home) {
    static const char* const drop[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "QEL_BRIDGE_PORT", "QEL_SHELL", "XDG_RUNTIME_DIR",
                                       "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR"};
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
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("QEL_BRIDGE_PORT=0");
    env.push_back("QEL_SHELL=headless");
    return env;
}

// The empty file a synced batch leaves in a folder for the next one to write into
// ("spare.{pid}.0.tmp", backup/spare_files.hpp): no write's temporary.
inline bool batch_spare(const std::filesystem::directory_entry& e) {
    const std::string name = e.path().filename().string();
    const std::string_view pid = std::string_view(name).substr(std::min<std::size_t>(6, name.size()));
    std::error_code ec;
    return name.starts_with("spare.") && name.ends_with(".0.tmp") && pid.size() > 6 &&
           pid.substr(0, pid.size() - 6).find_first_not_of("0123456789") == std::string_view::npos && e.is_regular_file(ec) &&
           e.file_size(ec) == 0;
}

// The temporaries of atomic writes (".tmp") anywhere below a folder: none may outlive a write.
inline std::vector<std::string> temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".tmp" && !batch_spare(*it)) out.push_back(it->path().string());
    return out;
}

// The temporaries below a folder that a running program has left: each one still there, the
// same file, after `settle`. One seen only once was a write in flight, which a running program
// may be making at any moment.
inline std::vector<std::string> temporaries_left(const std::filesystem::path& folder,
                                                 std::chrono::milliseconds settle = std::chrono::milliseconds(1500)) {
    auto identity = [](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    std::vector<std::pair<std::string, std::string>> first;
    for (auto& p : temporaries(folder)) first.emplace_back(p, identity(p));
    if (first.empty()) return {};
    std::this_thread::sleep_for(settle);
    std::vector<std::string> out;
    for (auto& [path, id] : first)
        if (!id.empty() && identity(path) == id) out.push_back(path);
    return out;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A call's value; fails the test with the rejection text when the call did not resolve.
inline nlohmann::json ok(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
}

// The program started on a test folder, with its bridge line read.
// What the page's start-up calls leave behind: a new account with an unlocked vault, the data
// root claimed and the library's database open in it.
struct LibraryStart {
    std::string account;
    std::string keychain;
    std::string root;
    std::string username = "reader";
    std::string password = "a long enough password";
};

inline void start_library(BridgeClient& page, const LibraryStart& s) {
    ok(page.invoke("vault_init", {{"accountPath", s.account}, {"keychainAccount", s.keychain}, {"username", s.username},
                                  {"password", s.password}, {"remember", false}}, 60s));
    ok(page.invoke("claim_data_root", {{"root", s.root}, {"accountId", "default"}}));
    ok(page.invoke("db_init", {{"dbPath", s.root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
}

struct Running {
    explicit Running(const std::filesystem::path& home, std::vector<std::string> extra_env = {},
                     const std::string& binary = OVIK_BINARY)
        : child(binary, [&] {
              auto env = child_env(home);
              env.insert(env.end(), extra_env.begin(), extra_env.end());
              return env;
          }()) {
        const auto bridge = nlohmann::json::parse(child.read_line(30s));
        port = bridge.at("port").get<std::uint16_t>();
        token = bridge.at("token").get<std::string>();
    }
    Child child;
    std::uint16_t port = 0;
    std::string token;
};

// A started program in a home of its own (removed at the end), with its main page's bridge.
struct ProgramAtHome {
    std::filesystem::path home = make_temp_dir();
    RemovedAtEnd cleanup{home};
    Running app{home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
};

}  // namespace ovik::test
