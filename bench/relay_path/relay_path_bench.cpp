// A guest reaching a relay-hosted table: the guest's loopback tunnel listener, its WebSocket to
// the (fake) relay, the host's accept bridge and the host's local server, against the same
// server over direct loopback TCP, both measured here. Small request/response p99 (floor: at
// most 2 ms added) and a 64 MiB download (floor: at least 25 % of the direct throughput).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "fakes/relay.hpp"
#include "support/relay_room.hpp"
#include "support/p50.hpp"
#include "support/percentile.hpp"

using namespace ovik;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation return its error code beside its result instead of throwing, so the
// server coroutines can end quietly when a peer disconnects.
constexpr auto tup = net::as_tuple(net::use_awaitable);
constexpr std::size_t kSmall = 64;
constexpr std::uint64_t kBulk = 64ull << 20;

// The host's server: a 9-byte header (op, little-endian length); 'e' echoes that many bytes,
// 'd' sends that many.
core::Task<void> serve(tcp::socket s) {
    boost::system::error_code ec;
    // Stops small echoes from being held back to be merged with later data. The error is ignored,
    // since the connection works without the option.
    s.set_option(tcp::no_delay(true), ec);
    // Shared by all connections and never written to, so a 64 MiB download is 64 writes of this
    // one buffer.
    static const std::vector<char> chunk(1 << 20, 'x');
    for (;;) {
        std::array<char, 9> head{};
        auto [rec, rn] = co_await net::async_read(s, net::buffer(head), tup);
        if (rec) co_return;
        std::uint64_t len = 0;
        // The length starts at offset 1, which is not aligned for a 64-bit read, hence the copy.
        // Client writes it the same way, in the machine's own byte order.
        std::memcpy(&len, head.data() + 1, 8);
        if (head[0] == 'e') {
            std::string body(len, '\0');
            auto [bec, bn] = co_await net::async_read(s, net::buffer(body), tup);
            if (bec) co_return;
            auto [wec, wn] = co_await net::async_write(s, net::buffer(body), tup);
            if (wec) co_return;
            continue;
        }
        // Every op other than 'e' ends up here. A length of 0 sends nothing and goes back to
        // waiting for a header.
        for (std::uint64_t sent = 0; sent < len;) {
            const std::size_t n = std::min<std::uint64_t>(chunk.size(), len - sent);
            auto [wec, wn] = co_await net::async_write(s, net::buffer(chunk.data(), n), tup);
            if (wec) co_return;
            sent += n;
        }
    }
}

// Runs until the acceptor reports an error, which is how closing it ends the loop. The acceptor is
// borrowed and must outlive this coroutine. Each socket moves into a task of its own, so the
// direct and the relayed connection can be open together.
core::Task<void> accept_loop(core::Runtime& rt, tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(tup);
        if (ec) co_return;
        rt.spawn("bench host server", serve(std::move(s)));
    }
}

// The guest's side: a plain blocking socket.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A read that gets nothing for 30 seconds fails, and the callers turn that into an
        // exception, so a stalled path ends the run instead of hanging it.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One small request and its echo.
    void echo() {
        // Header and body go out together as 73 bytes. The body stays zero, as only the number of
        // bytes coming back is checked.
        std::array<char, 9 + kSmall> req{};
        req[0] = 'e';
        const std::uint64_t len = kSmall;
        std::memcpy(req.data() + 1, &len, 8);
        send_all(req.data(), req.size());
        std::array<char, kSmall> got{};
        read_all(got.data(), got.size());
    }
    void download(std::uint64_t len) {
        std::array<char, 9> req{};
        req[0] = 'd';
        std::memcpy(req.data() + 1, &len, 8);
        send_all(req.data(), req.size());
        static std::vector<char> sink(1 << 20);
        for (std::uint64_t got = 0; got < len;) {
            // Asks for no more than what is left of this reply, so the count ends exactly at len.
            // The data itself is overwritten and never looked at.
            const auto n = ::read(fd_, sink.data(), std::min<std::uint64_t>(sink.size(), len - got));
            if (n <= 0) throw std::runtime_error("download ended early");
            got += static_cast<std::uint64_t>(n);
        }
    }

private:
    void send_all(const char* p, std::size_t n) {
        while (n > 0) {
            // The kernel may accept only part of the buffer, so the loop goes on from where the
            // last write stopped.
            const auto w = ::write(fd_, p, n);
            if (w <= 0) throw std::runtime_error("write");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void read_all(char* p, std::size_t n) {
        while (n > 0) {
            const auto r = ::read(fd_, p, n);
            if (r <= 0) throw std::runtime_error("read");
            p += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    int fd_;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
    core::Runtime rt(core::RuntimeOptions{2, 2});
    fakes::FakeRelay relay;
    const auto strand = rt.make_strand();
    // The constructor already binds and listens, on a port the system picks, so clients can
    // connect before the accept loop first runs.
    tcp::acceptor server(strand, {net::ip::make_address("127.0.0.1"), 0});
    rt.spawn_on(strand, "bench host accept", accept_loop(rt, server));
    const auto local = server.local_endpoint();

    test::RelayRoom room(rt, relay, local);
    const std::uint16_t tunnel_port = room.tunnel_port;

    bool ok = true;
    {
        // Both clients live in this inner scope, so their sockets are closed before the room and
        // the server are taken down.
        Client direct(local.port());
        Client relayed(tunnel_port);
        // Unrecorded warm-up, which keeps the cost of first use on either path out of the samples.
        for (int i = 0; i < 50; ++i) {
            direct.echo();
            relayed.echo();
        }
        // Blocks of each in turn, so a drift in machine load favours neither side.
        std::vector<double> td, tr;
        // Gives 2,000 samples for each path, so the p99 rests on roughly the slowest 20 of them.
        for (int block = 0; block < 20; ++block) {
            for (int i = 0; i < 100; ++i) {
                auto t0 = Clock::now();
                direct.echo();
                td.push_back(ms_since(t0));
            }
            for (int i = 0; i < 100; ++i) {
                auto t0 = Clock::now();
                relayed.echo();
                tr.push_back(ms_since(t0));
            }
        }
        const double pd = bench::percentile(td, 0.99), pr = bench::percentile(tr, 0.99);
        // This is the difference of two percentiles, not a percentile of paired differences. With
        // 0.050 ms direct and 0.850 ms relayed, 0.800 ms is added and the printed ratio is 0.40.
        const double added = pr - pd;
        std::printf("%zu-byte request/response p99: direct %.3f ms, relayed %.3f ms, added %.3f ms, ratio to the 2 ms allowed: %.2f (floor 1)\n",
                    kSmall, pd, pr, added, added / 2.0);
        ok = ok && added <= 2.0;

        auto [md, mr] = bench::interleaved_p50(5, [&] { direct.download(kBulk); }, [&] { relayed.download(kBulk); });
        const double mib = static_cast<double>(kBulk) / (1 << 20);
        // Both paths move the same number of bytes, so direct time over relayed time is the
        // relayed share of the throughput: 40 ms against 100 ms gives 0.40, which meets the floor.
        const double ratio = md / mr;
        std::printf("64 MiB download: direct %.1f ms (%.0f MiB/s), relayed %.1f ms (%.0f MiB/s), ratio: %.2f (floor 0.25)\n", md,
                    mib / md * 1e3, mr, mib / mr * 1e3, ratio);
        ok = ok && ratio >= 0.25;
    }
    // The accept loop uses the acceptor on this strand, and an acceptor must not be touched from
    // two threads at once, so the close is posted there. It makes the pending accept fail, which
    // ends the loop.
    net::post(strand, [&server] {
        boost::system::error_code ec;
        server.close(ec);
    });
    room.close();
    rt.shutdown();
    return ok ? 0 : 1;
}
