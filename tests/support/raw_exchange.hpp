#pragma once
// Bytes in, bytes out: one connection to a server on loopback (TLS without verification, its
// ALPN list in wire form when given, or plain TCP), the request written as given, everything
// the server sends read until it closes or stays silent for `quiet`. For tests that pin a server's replies byte for byte. OpenSSL
// works on the socket itself, so every byte not yet read is in the socket or in OpenSSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace ovik::test {

inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool tls,
                                std::chrono::milliseconds quiet = std::chrono::milliseconds(3000),
                                const std::string& sni = "localhost", const std::string& alpn = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string out;
    auto readable = [&] {
        if (ssl != nullptr && SSL_has_pending(ssl) == 1) return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) > 0;
    };
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, sni.c_str());
        if (!alpn.empty())
            SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
        if (SSL_connect(ssl) != 1) out = "(no handshake)";
    }
    if (out.empty()) {
        if (ssl != nullptr) {
            if (!request.empty()) SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        }
        else if (::write(fd, request.data(), request.size()) < 0) out = "(not written)";
        char buf[16384];
        while (readable()) {
            const long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

}  // namespace ovik::test
