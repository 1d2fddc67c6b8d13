// Records of 64 KiB and 1 MiB over the direct link (QUIC between two endpoints on loopback)
// against GnuTLS TLS 1.3 over a loopback TCP socket with the same cipher (AES-128-GCM), both
// measured here. Prints the throughput ratio of each size (goal: at least 0.5).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gnutls/gnutls.h>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_tls.hpp"
#include "support/loopback_tcp.hpp"

using namespace std::chrono_literals;
using namespace ovik;
using platform::quic::Connection;
using platform::quic::Endpoint;
using platform::quic::Stream;
using platform::quic::UdpAddr;

namespace {

// That is 268,435,456 bytes for each run. Both record sizes divide it exactly, into 4096 records
// of 64 KiB or 256 of 1 MiB, so the integer division that yields the count drops nothing.
constexpr std::size_t total_bytes = std::size_t{256} << 20;

// Each call draws a new secret, so the two endpoints do not share one. Port 0 lets the system pick
// a free port, which quic_link reads back through port().
platform::quic::EndpointConfig bench_config() {
    platform::quic::EndpointConfig c;
    core::random_bytes(c.secret);
    c.alpn = "qel-sync/1";
    c.v4 = UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    return c;
}

// Both ends of one connection, held in the same process: out comes from the dialled side and in
// from the accepted side. One link serves both record sizes.
struct QuicLink {
    std::shared_ptr<Connection> dialled, accepted;
    std::shared_ptr<Stream> out, in;
};

core::Task<QuicLink> quic_link(std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b) {
    QuicLink l;
    auto dial = a->connect(b->id(), {UdpAddr(boost::asio::ip::make_address("127.0.0.1"), b->port())}, 5s);
    l.dialled = co_await std::move(dial);
    auto open = l.dialled->open_stream();
    l.out = co_await std::move(open);
    // Opening a QUIC stream tells the peer nothing until a frame for it is sent. This byte
    // announces the stream, and without it accept_stream would have nothing to accept.
    auto w = l.out->write_all(core::Bytes{1});
    co_await std::move(w);
    auto acc = b->accept();
    l.accepted = co_await std::move(acc);
    auto s = l.accepted->accept_stream(5s);
    l.in = co_await std::move(s);
    std::vector<std::uint8_t> one(1);
    // Takes the announcing byte off the stream, so that the first measured read starts at the
    // first byte of a record.
    auto r = l.in->read_exact(one);
    co_await std::move(r);
    co_return l;
}

core::Task<void> quic_send(std::shared_ptr<Stream> s, std::size_t record, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Each record is a new buffer filled with the low byte of its index (record 256 is zeros
        // again), so its allocation and fill count in the measured time.
        auto w = s->write_all(core::Bytes(record, static_cast<std::uint8_t>(i)));
        co_await std::move(w);
    }
}

core::Task<void> quic_receive(std::shared_ptr<Stream> s, std::size_t record, std::size_t count) {
    std::vector<std::uint8_t> buf(record);
    for (std::size_t i = 0; i < count; ++i) {
        auto r = s->read_exact(buf);
        // Throwing here keeps a rate from being worked out for bytes that did not arrive.
        if (!co_await std::move(r)) throw std::runtime_error("the stream ended early");
    }
}

// The clock stops when the receiver has its last byte, not when the sender has finished writing.
// MB means 1e6 bytes: a run of 0.5 s gives about 537 MB/s.
double quic_mb_per_s(core::Runtime& rt, const QuicLink& l, std::size_t record) {
    std::size_t count = total_bytes / record;
    auto start = std::chrono::steady_clock::now();
    rt.spawn("bench sender", quic_send(l.out, record, count));
    rt.wait(quic_receive(l.in, record, count));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(total_bytes) / s / 1e6;
}

void bench_tls_check(int rv) {
    if (rv < 0) throw std::runtime_error(gnutls_strerror(rv));
}

// The baseline: one TLS 1.3 connection over loopback TCP, the sender on a thread of its own.
double tls_mb_per_s(std::size_t record) {
    core::Key secret{};
    core::random_bytes(secret);
    platform::quic::TlsIdentity identity(secret);
    const auto sockets = bench::loopback_tcp_pair();
    // Both sides use this string, which leaves TLS 1.3 and AES-128-GCM as the only version and
    // cipher they can agree on.
    const char* prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM";
    std::size_t count = total_bytes / record;
    // The handshake blocks until the other side answers, so the two ends need separate threads.
    // The lambda borrows locals of this function, which stay alive until the join.
    std::thread sender([&] {
        const int fd = sockets.client;
        gnutls_certificate_credentials_t cred;
        gnutls_certificate_allocate_credentials(&cred);
        gnutls_session_t s;
        gnutls_init(&s, GNUTLS_CLIENT);
        gnutls_priority_set_direct(s, prio, nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_transport_set_int(s, fd);
        if (gnutls_handshake(s) == 0) {
            std::vector<std::uint8_t> buf(record, 7);
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t off = 0;
                // One call sends at most one TLS record, 16 KiB of data, so a 64 KiB buffer takes
                // at least four calls.
                while (off < record) {
                    ssize_t n = gnutls_record_send(s, buf.data() + off, record - off);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
            // Closes the sending direction only. Waiting for the peer's own close would hang,
            // because the receiver joins this thread first and sends none.
            gnutls_bye(s, GNUTLS_SHUT_WR);
        }
        // The session refers to the credentials without copying them, so it goes first.
        gnutls_deinit(s);
        gnutls_certificate_free_credentials(cred);
        ::close(fd);
    });
    const int fd = sockets.server;
    gnutls_session_t s;
    bench_tls_check(gnutls_init(&s, GNUTLS_SERVER));
    bench_tls_check(gnutls_priority_set_direct(s, prio, nullptr));
    bench_tls_check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.credentials()));
    gnutls_transport_set_int(s, fd);
    bench_tls_check(gnutls_handshake(s));
    // Started after the handshake, so that connection set-up is left out, as it is on the QUIC
    // side.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(record);
    std::size_t got = 0;
    while (got < total_bytes) {
        ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    gnutls_deinit(s);
    ::close(fd);
    // Uses the bytes received, so a transfer cut short is still divided by what it moved.
    return static_cast<double>(got) / secs / 1e6;
}

}  // namespace

int main() {
    core::Runtime rt(core::RuntimeOptions{2, 2});
    auto a = platform::quic::endpoint_open(rt, bench_config());
    auto b = platform::quic::endpoint_open(rt, bench_config());
    auto link = rt.wait(quic_link(a, b));
    bool all_met = true;
    for (std::size_t record : {std::size_t{64} << 10, std::size_t{1} << 20}) {
        double quic = quic_mb_per_s(rt, link, record);
        double tls = tls_mb_per_s(record);
        double ratio = quic / tls;
        // A missed goal is remembered while the other size still runs, and then sets the exit
        // status.
        all_met = all_met && ratio >= 0.5;
        std::printf("quic_stream %4zu KiB records: QUIC %.0f MB/s, TLS over TCP %.0f MB/s, ratio %.2f (goal >= 0.5)\n",
                    record >> 10, quic, tls, ratio);
    }
    // Drops the benchmark's hold on the streams and connections before their endpoints close,
    // while the runtime is still there to run the closing.
    link = {};
    rt.wait(a->close(1s));
    rt.wait(b->close(1s));
    rt.shutdown();
    return all_met ? 0 : 1;
}
