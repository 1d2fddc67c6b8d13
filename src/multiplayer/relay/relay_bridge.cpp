#include "multiplayer/relay/relay_bridge.hpp"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace ovik::multiplayer {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::size_t kBridgeRead = 16384;
// How long the ending waits on the close frame (and the peer's answer) before dropping the socket.
constexpr auto kBridgeCloseBound = std::chrono::seconds(1);

}  // namespace

core::Task<void> relay_bridge(std::shared_ptr<RelayRoom> room, RelayWs ws, tcp::socket sock) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer ping(ex);
    net::steady_timer ending(ex, net::steady_timer::time_point::max());
    bool done = false;
    // Wakes the closer; the sockets stay open until it has said goodbye.
    auto finish = [&] {
        if (done) return;
        done = true;
        ping.cancel();
        ending.cancel();
    };
    RelayCloser reg(*room, finish);
    // One read from the TCP side leaves as one frame, masked and sent in a single write.
    ws.bridge_mode(kBridgeRead);
    auto ws_to_tcp = [&]() -> core::Task<void> {
        // One buffer for the life of the bridge: a message is written out from where it was read.
        boost::beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            if (buffer.capacity() > 4 * kBridgeRead) buffer.shrink_to_fit();
            auto task = ws.read(buffer);
            if (!co_await std::move(task)) break;
            if (ws.got_text()) continue;
            auto [ec, n] = co_await net::async_write(sock, buffer.data(), relay_await);
            if (ec) break;
        }
        finish();
    };
    auto tcp_to_ws = [&]() -> core::Task<void> {
        std::vector<char> buf(kBridgeRead);
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), relay_await);
            if (ec || n == 0 || done) break;
            auto task = ws.write(net::buffer(buf.data(), n));
            if (!co_await std::move(task)) break;
        }
        finish();
    };
    auto pinger = [&]() -> core::Task<void> {
        for (;;) {
            ping.expires_after(std::chrono::seconds(30));
            auto [ec] = co_await ping.async_wait(relay_await);
            if (ec || done) co_return;
            auto task = ws.ping();
            if (!co_await std::move(task)) {
                finish();
                co_return;
            }
        }
    };
    // A close frame without a code, within a bound (its failure does not matter), then the TCP
    // write side; dropping both sockets ends whatever read is still waiting.
    auto closer = [&]() -> core::Task<void> {
        if (!done) co_await ending.async_wait(relay_await);
        net::steady_timer bound(ex, kBridgeCloseBound);
        bool closed = false;
        auto say_close = [&]() -> core::Task<void> {
            auto task = ws.close();
            co_await std::move(task);
            closed = true;
            bound.cancel();
        };
        auto keep_bound = [&]() -> core::Task<void> {
            co_await bound.async_wait(relay_await);
            if (!closed) ws.close_socket();
        };
        co_await (say_close() && keep_bound());
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        sock.close(ec);
        ws.close_socket();
    };
    auto a = ws_to_tcp();
    auto b = tcp_to_ws();
    auto c = pinger();
    auto d = closer();
    co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
}

}  // namespace ovik::multiplayer
