#pragma once
// curl as the outside tool of the servers' tests: run as its own program, its status and body
// read back; and a free loopback port to point a server at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace ovik::test {

struct CurlResult {
    int status = 0;  // 0: no HTTP answer (refused, closed without a response)
    std::string body;
};

// `args` go to the shell as written (quote them there).
inline CurlResult curl(const std::string& args) {
    const std::string cmd = "curl -s --max-time 60 -o - -w '\\n%{http_code}' " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace ovik::test
