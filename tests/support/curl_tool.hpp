#pragma once
// curl as the outside tool of the servers' tests: run as its own program, its status and body
// read back; and a free loopback port to point a server at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace ovik::test {

struct CurlResult {
    int status = 0;  // 0: no HTTP answer (refused, closed without a response)
    std::string body;
};

// `args` go to the shell as written (quote them there). curl gets none of the test's other
// descriptors: a listening socket it inherited would stay open in it, and its own connection
// to a stopped server would wait in that backlog instead of being refused.
inline CurlResult curl(const std::string& args) {
    std::string cmd = "curl -s --max-time 60 -o - -w '\\n%{http_code}' " + args + " 2>/dev/null";
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string sh = "/bin/sh", dash_c = "-c";
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0;)
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    ::close(fds[0]);
    if (rc != 0) return {};
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A port on 127.0.0.1 that nothing listens on right now.
// A loopback port no one listens on, for a server a test starts later. Taken below the kernel's
// ephemeral range (32768 up), so a port the system hands another test's client or server in the
// meantime cannot be this one.
inline std::uint16_t free_loopback_port() {
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 500; ++tries) {
        const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace ovik::test
