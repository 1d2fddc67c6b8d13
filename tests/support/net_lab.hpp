#pragma once
// Small networks for tests that need several hosts: network namespaces joined by veth pairs or
// by lossy, slow wires (a tap in each namespace, a VDE switch on each tap and `wirefilter`
// between them), routers that masquerade with nftables, and partitions. Traffic never leaves
// the namespaces the lab made; everything it made is removed when it goes out of scope.
//
// Needs root and the `ip`, `nft`, `vde_switch` and `wirefilter` programs; `available()` says
// whether this machine has them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ovik::test {

class NetLab {
public:
    NetLab() : prefix_("ql" + std::to_string(::getpid()) + "x" + std::to_string(next_id()) + "-") {
        dir_ = std::filesystem::temp_directory_path() / (prefix_ + "lab");
        std::filesystem::create_directories(dir_);
    }
    ~NetLab() {
        for (const auto& pidfile : pidfiles_) {
            std::ifstream in(pidfile);
            pid_t pid = 0;
            if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
        }
        for (auto it = spaces_.rbegin(); it != spaces_.rend(); ++it) run_quiet({"ip", "netns", "del", *it});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    static bool available() {
        if (::geteuid() != 0) return false;
        for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/vde_switch", "/usr/bin/wirefilter"})
            if (::access(tool, X_OK) != 0) return false;
        return true;
    }

    // A new namespace with its loopback up; answers its full name.
    std::string space(const std::string& name) {
        const std::string full = prefix_ + name;
        run({"ip", "netns", "add", full});
        spaces_.push_back(full);
        run({"ip", "-n", full, "link", "set", "lo", "up"});
        return full;
    }

    // A plain cable: `a_if` in `a` with `a_cidr`, `b_if` in `b` with `b_cidr`.
    void cable(const std::string& a, const std::string& a_if, const std::string& a_cidr, const std::string& b,
               const std::string& b_if, const std::string& b_cidr) {
        // Made inside the two namespaces at once: a name in the shared root namespace could meet
        // another lab's, made by a test running beside this one.
        run({"ip", "-n", a, "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b});
        address(a, a_if, a_cidr);
        address(b, b_if, b_cidr);
    }

    // A wire that delays every frame by `delay_ms` each way and loses `loss_pct` percent of them.
    void wire(const std::string& a, const std::string& a_if, const std::string& a_cidr, const std::string& b,
              const std::string& b_if, const std::string& b_cidr, int delay_ms, int loss_pct) {
        const std::string sa = (dir_ / (a_if + std::to_string(next_id()))).string();
        const std::string sb = (dir_ / (b_if + std::to_string(next_id()))).string();
        tap_switch(a, a_if, sa);
        tap_switch(b, b_if, sb);
        const std::string pid = sa + ".wf";
        run({"wirefilter", "-v", sa + ":" + sb, "-d", std::to_string(delay_ms), "-l", std::to_string(loss_pct), "--daemon",
             "--pidfile", pid});
        pidfiles_.push_back(pid);
        address(a, a_if, a_cidr);
        address(b, b_if, b_cidr);
    }

    void default_route(const std::string& ns, const std::string& via) { route(ns, "default", via); }
    void route(const std::string& ns, const std::string& to, const std::string& via) {
        run({"ip", "-n", ns, "route", "add", to, "via", via});
    }

    // Forwards between its interfaces, masquerades what leaves through `out_if` and, as a home
    // router does, lets in from there only what answers a flow started inside.
    void nat_router(const std::string& ns, const std::string& out_if) {
        run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        nft(ns, {"add", "table", "ip", "lab"});
        nft(ns, {"add", "chain", "ip", "lab", "post", "{", "type", "nat", "hook", "postrouting", "priority", "100", ";", "}"});
        nft(ns, {"add", "rule", "ip", "lab", "post", "oifname", out_if, "masquerade"});
        nft(ns, {"add", "chain", "ip", "lab", "guard", "{", "type", "filter", "hook", "forward", "priority", "0", ";", "}"});
        nft(ns, {"add", "rule", "ip", "lab", "guard", "iifname", out_if, "ct", "state", "established,related", "accept"});
        nft(ns, {"add", "rule", "ip", "lab", "guard", "iifname", out_if, "drop"});
    }

    // Drops everything the router `ns` would forward, or lets it through again.
    void partition(const std::string& ns, bool cut) {
        if (cut) {
            nft(ns, {"add", "table", "inet", "cut"});
            nft(ns, {"add", "chain", "inet", "cut", "severed", "{", "type", "filter", "hook", "forward", "priority", "0", ";", "policy",
                     "drop", ";", "}"});
        } else {
            nft(ns, {"delete", "table", "inet", "cut"});
        }
    }

    // The argv prefix that runs a program inside `ns`.
    static std::vector<std::string> exec_in(const std::string& ns) { return {"/usr/sbin/ip", "netns", "exec", ns}; }

    // Runs `f` on a thread that entered `ns`: sockets it makes stay in that namespace.
    template <class F>
    static void inside(const std::string& ns, F&& f) {
        std::exception_ptr failure;
        std::thread t([&] {
            try {
                const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
                ::close(fd);
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        t.join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    static int next_id() {
        static int n = 0;
        return ++n;
    }

    void address(const std::string& ns, const std::string& ifname, const std::string& cidr) {
        run({"ip", "-n", ns, "addr", "add", cidr, "dev", ifname});
        run({"ip", "-n", ns, "link", "set", ifname, "up"});
    }

    void tap_switch(const std::string& ns, const std::string& ifname, const std::string& sock) {
        run({"ip", "-n", ns, "tuntap", "add", ifname, "mode", "tap"});
        const std::string pid = sock + ".pid";
        run({"ip", "netns", "exec", ns, "vde_switch", "-t", ifname, "-s", sock, "-d", "-p", pid});
        pidfiles_.push_back(pid);
    }

    void nft(const std::string& ns, std::vector<std::string> args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }

    static int spawn_wait(const std::vector<std::string>& argv, bool quiet) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void run(const std::vector<std::string>& argv) {
        if (spawn_wait(argv, false) != 0) {
            std::string line;
            for (const auto& a : argv) line += a + " ";
            throw std::runtime_error("the lab's command failed: " + line);
        }
    }
    static void run_quiet(const std::vector<std::string>& argv) { spawn_wait(argv, true); }

    std::string prefix_;
    std::filesystem::path dir_;
    std::vector<std::string> spaces_;
    std::vector<std::string> pidfiles_;
};

}  // namespace ovik::test
