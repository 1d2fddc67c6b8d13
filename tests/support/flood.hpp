#pragma once
// A neighbour's flood of a server on loopback: many connections from 127.x.y.z source
// addresses, each held open the way a slow or idle peer holds one (connected only, through the
// TLS handshake only, a head or a body that never ends), one more byte on each at a time, and
// how many the server has not closed yet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace ovik::test {

enum class FloodKind {
    Bare,      // TCP connected, nothing sent
    IdleTls,   // the TLS handshake, then nothing
    SlowHead,  // a request head that never ends
    SlowBody,  // a whole head, then a body that never ends
};

// One row of a table of floods: `count` connections of `kind` from the addresses of `from`.
struct FloodCase {
    std::string name;
    FloodKind kind;
    std::vector<std::string> from;
    std::size_t count;
    std::string head;
};

class Flood {
public:
    // `count` connections to `port`, taking the addresses of `from` in turn; `head` is what a
    // slow head or slow body sends first (a slow body's ends with its blank line).
    Flood(std::uint16_t port, bool tls, FloodKind kind, const std::vector<std::string>& from, std::size_t count, std::string head)
        : kind_(kind), head_(std::move(head)) {
        ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed fails instead
        if (tls && kind != FloodKind::Bare) ctx_ = SSL_CTX_new(TLS_client_method());
        for (std::size_t i = 0; i < count; ++i) open_one(port, from[i % from.size()]);
    }
    ~Flood() {
        for (auto& c : conns_) close_one(c);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // One more byte on every connection still open.
    void trickle() {
        const char byte = kind_ == FloodKind::SlowBody ? ' ' : 'a';
        for (auto& c : conns_) {
            if (c.fd < 0 || kind_ == FloodKind::Bare || kind_ == FloodKind::IdleTls) continue;
            if (c.ssl != nullptr) SSL_write(c.ssl, &byte, 1);
            else (void)!::write(c.fd, &byte, 1);
        }
    }

    // The connections the server has not closed.
    std::size_t open() {
        std::size_t n = 0;
        for (auto& c : conns_) {
            if (c.fd < 0) continue;
            char b = 0;
            bool alive = false;
            if (c.ssl != nullptr) {
                const int r = SSL_read(c.ssl, &b, 1);  // also takes in the session tickets
                alive = r <= 0 && SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ;
            } else {
                const ssize_t r = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
                alive = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
            if (alive) ++n;
            else close_one(c);
        }
        return n;
    }

    std::size_t size() const { return conns_.size(); }

private:
    struct One {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    void open_one(std::uint16_t port, const std::string& address) {
        One c;
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        timeval tv{2, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (ok && ctx_ != nullptr) {
            c.ssl = SSL_new(ctx_);
            SSL_set_fd(c.ssl, c.fd);
            ok = SSL_connect(c.ssl) == 1;
        }
        if (ok && (kind_ == FloodKind::SlowHead || kind_ == FloodKind::SlowBody)) {
            ok = c.ssl != nullptr ? SSL_write(c.ssl, head_.data(), static_cast<int>(head_.size())) > 0
                                  : ::write(c.fd, head_.data(), head_.size()) > 0;
        }
        if (ok) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        else close_one(c);
        conns_.push_back(c);
    }

    static void close_one(One& c) {
        if (c.ssl != nullptr) SSL_free(c.ssl);
        if (c.fd >= 0) ::close(c.fd);
        c = One{};
    }

    FloodKind kind_;
    std::string head_;
    SSL_CTX* ctx_ = nullptr;
    std::vector<One> conns_;
};

// "127.0.<block>.1" up to "127.0.<block>.<n>".
inline std::vector<std::string> loopback_addresses(int block, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("127.0." + std::to_string(block) + "." + std::to_string(i));
    return out;
}

}  // namespace ovik::test
