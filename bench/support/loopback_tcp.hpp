#pragma once
// A connected pair of TCP sockets on 127.0.0.1, for floors measured over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ovik::bench {

struct LoopbackTcp {
    int client = -1;
    int server = -1;
};

// The client is connected before the server side is accepted: the listener's backlog holds it.
inline LoopbackTcp loopback_tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        throw std::runtime_error("no loopback TCP listener");
    LoopbackTcp pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (pair.client < 0 || ::connect(pair.client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        throw std::runtime_error("no loopback TCP connection");
    pair.server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (pair.server < 0) throw std::runtime_error("no loopback TCP connection accepted");
    return pair;
}

}  // namespace ovik::bench
