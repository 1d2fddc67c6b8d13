#pragma once
// Bytes in, bytes out: one connection to a server on loopback (TLS without verification, or
// plain TCP), the request written as given, everything the server sends read until it closes
// or stays silent for `quiet`. For tests that pin a server's replies byte for byte.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace ovik::test {

namespace raw_detail {

// Waits for the socket to become readable; false when `quiet` passed first.
inline bool readable(int fd, std::chrono::milliseconds quiet) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) > 0;
}

template <class Stream>
std::string read_all(Stream& s, int fd, std::chrono::milliseconds quiet, SSL* ssl) {
    std::string out;
    char buf[16384];
    for (;;) {
        // OpenSSL may hold decrypted bytes the socket no longer shows.
        const bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
        if (!pending && !readable(fd, quiet)) break;
        boost::system::error_code ec;
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

}  // namespace raw_detail

inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool tls,
                                std::chrono::milliseconds quiet = std::chrono::milliseconds(3000),
                                const std::string& sni = "localhost") {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "(connect: " + ec.message() + ")";
    if (!tls) {
        net::write(sock, net::buffer(request), ec);
        return raw_detail::read_all(sock, sock.native_handle(), quiet, nullptr);
    }
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    net::ssl::stream<net::ip::tcp::socket> s(std::move(sock), ctx);
    SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
    s.handshake(net::ssl::stream_base::client, ec);
    if (ec) return "(handshake: " + ec.message() + ")";
    net::write(s, net::buffer(request), ec);
    return raw_detail::read_all(s, s.lowest_layer().native_handle(), quiet, s.native_handle());
}

}  // namespace ovik::test
