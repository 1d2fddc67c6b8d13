// A guest's turn from POST /mp/turn to the host page's mp://turn event, p50 and p99, against a
// bare TLS request and echo on loopback measured in the same run (floor: p99 at most 2x + 1 ms).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "core/runtime.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/host/secrets.hpp"
#include "multiplayer/host/tls_material.hpp"
#include "platform/shell.hpp"
#include "support/mp_guest.hpp"
#include "support/recording_shell.hpp"
#include "support/percentile.hpp"

using namespace std::chrono_literals;
using namespace ovik;
using Clock = std::chrono::steady_clock;

namespace {

using ovik::bench::percentile;

// Notes when the turn event arrives.
class TurnSink : public test::RecordingShell {
public:
    // The time is taken before the waiting thread is notified, so that thread's own wake-up delay
    // is not part of the figure.
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        if (event == "mp://turn") {
            std::lock_guard lock(m);
            at = Clock::now();
            seen = true;
            cv.notify_all();
        }
        (void)payload;
    }
    // Blocks until an event has been noted, even if it came before the call, then clears the flag
    // so that the next call waits for a new one.
    Clock::time_point wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return seen; });
        seen = false;
        return at;
    }
    // Guards seen and at, which are written by the thread that emits and read by the one that
    // waits.
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    Clock::time_point at;
};

// A bare TLS echo: the same certificate, one read and one write per request.
std::vector<double> bare_echo(const multiplayer::TlsMaterial& m, int n) {
    namespace net = boost::asio;
    net::io_context ioc;
    auto server_ctx = multiplayer::server_tls(m);
    // The acceptor is already listening before the server thread starts, so the client can connect
    // without waiting for that thread.
    net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
    // Serves exactly one connection and then ends.
    std::thread server([&] {
        net::ip::tcp::socket s(ioc);
        acceptor.accept(s);
        net::ssl::stream<net::ip::tcp::socket> tls(std::move(s), *server_ctx);
        tls.handshake(net::ssl::stream_base::server);
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            // Whatever part of the request has arrived is sent straight back; nothing is parsed,
            // so the HTTP text only provides a realistic size.
            const std::size_t k = tls.read_some(net::buffer(buf), ec);
            if (ec) break;
            net::write(tls, net::buffer(buf, k), ec);
            if (ec) break;
        }
    });
    net::io_context cio;
    net::ssl::context cctx(net::ssl::context::tls_client);
    net::ssl::stream<net::ip::tcp::socket> client(cio, cctx);
    client.next_layer().connect(acceptor.local_endpoint());
    client.handshake(net::ssl::stream_base::client);
    // The header text is 55 bytes and the body 40, so one echo is complete after 95 bytes.
    const std::string request = "POST /mp/turn HTTP/1.1\r\nhost: x\r\ncontent-length: 40\r\n\r\n" + std::string(40, 'x');
    std::vector<double> out;
    char buf[4096];
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        net::write(client, net::buffer(request));
        // A read may return only part of the echo, so the bytes are added up until the full size
        // is back.
        std::size_t got = 0;
        while (got < request.size()) got += client.read_some(net::buffer(buf));
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    boost::system::error_code ec;
    // Closing the socket makes the server's read fail, which ends its loop. It must come before
    // the join, which would otherwise wait forever.
    client.next_layer().close(ec);
    server.join();
    return out;
}

}  // namespace

int main() {
    core::Runtime rt(core::RuntimeOptions{2, 2});
    TurnSink sink;
    multiplayer::Mp mp;
    const std::string dir = std::filesystem::temp_directory_path() / ("mp-turn-bench-" + std::to_string(::getpid()));
    multiplayer::StartEnv env;
    // The host gets plain pointers to rt and sink, so both must outlive it.
    env.host.runtime = &rt;
    env.host.events = &sink;
    env.folder = dir;
    // Waits for the host to finish starting, because its port and fingerprint are needed below; an
    // exception thrown during the start is rethrown by get().
    auto st = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, env, 0, {}, {}, false, std::nullopt),
                                    boost::asio::use_future)
                  .get();
    auto host = multiplayer::mp_shared(mp);
    const std::string token = "bench-turn-token";
    {
        // The guest list is changed under the host's lock. The host is given only the token's
        // hash, while the guest sends the token itself.
        std::lock_guard lock(host->mu);
        host->guests.push_back({"g", multiplayer::secret_hash(token), {"G", "", "", {}, ""}});
    }
    test::GuestConnection guest(st.port, st.fingerprint);
    const std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token},
                                                                   {"content-type", "application/json"}};
    constexpr int kTurns = 400;
    std::vector<double> turns;
    // 420 turns are sent and the first 20 are dropped as warm-up.
    for (int i = 0; i < kTurns + 20; ++i) {
        multiplayer::Table t;
        // The table is opened again for guest "g" before every turn, outside the measured time.
        t.open = {"g"};
        multiplayer::host_table(*host, t, std::nullopt);
        auto t0 = Clock::now();
        // Each turn carries its own id, t0 to t419, so no two turns share one.
        guest.send("POST", "/mp/turn", R"({"text":"a line of the story","id":"t)" + std::to_string(i) + "\"}", headers);
        const auto at = sink.wait();
        // The reply is not part of the figure, but it must be read off the connection before the
        // next turn is sent.
        guest.read_reply();
        if (i >= 20) turns.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    }
    multiplayer::mp_stop(mp, rt);
    // The echo reads the host's TLS material from dir, so the folder can be removed only after
    // this. The host is stopped first and does not compete for the processor.
    const auto echo = bare_echo(multiplayer::mp_tls_material(dir), kTurns);
    const double p50 = percentile(turns, 0.5), p99 = percentile(turns, 0.99), e50 = percentile(echo, 0.5), e99 = percentile(echo, 0.99);
    std::printf("turn to page event: p50 %.3f ms, p99 %.3f ms; bare TLS echo: p50 %.3f ms, p99 %.3f ms\n", p50, p99, e50, e99);
    // The verdict follows the limit, not the ratio: with an echo p99 of 0.2 ms the limit is 1.4
    // ms, so a turn p99 of 1.0 ms is "within" although the ratio is 5.00.
    std::printf("p99 ratio: %.2f, floor: p99 <= 2 x echo p99 + 1 ms = %.3f ms: %s\n", p99 / e99, 2 * e99 + 1,
                p99 <= 2 * e99 + 1 ? "within" : "over");
    std::filesystem::remove_all(dir);
    rt.shutdown();
    return 0;
}
