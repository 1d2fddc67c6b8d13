// Round trips of a cheap synchronous command through the headless shell's bridge (the real
// dispatcher with one trivial command), against a bare loopback WebSocket echo server driven
// by the same client code. Prints "ipc round trips/s: X, raw echo: Y, ratio: X/Y". Then, with
// node and npm's `ws` at hand, an outside client (ws_peer.js) drives the bridge and a `ws` echo
// server alike: "ws client: ours X/s, ws echo server: Y/s, ratio: X/Y" (goal >= 0.8).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/headless_shell.hpp"
#include "support/bench_support.hpp"
#include "support/bridge_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ovik::test::BridgeClient;
using ovik::test::Json;

// The baseline: a WebSocket server that sends every text frame straight back.
class EchoServer {
public:
    EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EchoServer() {
        ioc_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : ws(std::move(s)) {}
        void start() {
            beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->ws.text(true);
                self->ws.async_write(self->buffer.data(), [self](beast::error_code ec2, std::size_t) {
                    if (ec2) return;
                    self->buffer.consume(self->buffer.size());
                    self->read();
                });
            });
        }
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
    };

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<Session>(std::move(s))->start();
            accept();
        });
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The bridge: a headless shell on the program's runtime with the real dispatcher (synchronous
// bodies on the main strand, as in the program).
class BridgeServer {
public:
    BridgeServer() : dispatcher_(table_, states_, runtime_), shell_(ovik::platform::HeadlessOptions{}, runtime_) {
        table_.sync("bench_ping", [] { return true; });
        shell_.set_invoke_handler([this](ovik::ipc::Invocation inv) { return dispatcher_.dispatch(std::move(inv)); });
        shell_.start();
        shell_.create_window({"main", "Qel Vevu", "index.html", 1100, 740, true, {}, {}, {720, 480}});
        thread_ = std::thread([this] { shell_.run(); });
    }
    ~BridgeServer() {
        shell_.exit(0);
        thread_.join();
    }
    std::uint16_t port() const { return shell_.port(); }
    const std::string& token() const { return shell_.token(); }

private:
    ovik::core::Runtime runtime_;
    ovik::ipc::CommandTable table_;
    ovik::ipc::StateRegistry states_;
    ovik::ipc::Dispatcher dispatcher_;
    ovik::platform::HeadlessShell shell_;
    std::thread thread_;
};

// One round trip, the same for both servers: an invoke frame out, the frame with its id back.
void round_trips(benchmark::State& state, BridgeClient& client) {
    client.keep_log(false);
    for (auto _ : state) {
        const auto id = client.send_invoke("bench_ping");
        benchmark::DoNotOptimize(client.wait_for([id](const Json& m) { return m.value("id", std::int64_t{-1}) == id; }));
    }
    state.SetItemsProcessed(state.iterations());
}

// The outside client's figures, when node and `ws` are there.
void print_ws_comparison(std::uint16_t port, const std::string& token) {
    // Debian's node-ws lives in /usr/share/nodejs, which a node from elsewhere does not search.
    const std::string cmd = "NODE_PATH=/usr/share/nodejs node '" OVIK_WS_PEER "' compare " + std::to_string(port) + " '" + token + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int rc = ::pclose(pipe);
    double echo = 0, ours = 0;
    if (!got || rc != 0 || std::sscanf(line, "ws-echo: %lf/s, ours: %lf/s", &echo, &ours) != 2 || echo <= 0) {
        std::printf("ws client: no comparison (%s)\n", got ? line : "no output");
        return;
    }
    std::printf("ws client: ours %.0f/s, ws echo server: %.0f/s, ratio: %.2f\n", ours, echo, ours / echo);
}

}  // namespace

int main(int argc, char** argv) {
    EchoServer echo;
    BridgeServer bridge;
    BridgeClient echo_client(echo.port(), "/");
    auto bridge_client = BridgeClient::ipc(bridge.port(), bridge.token());
    if (!bridge_client->invoke("bench_ping").ok) {
        std::fprintf(stderr, "the bridge did not answer bench_ping\n");
        return 1;
    }

    benchmark::RegisterBenchmark("raw_echo", [&](benchmark::State& st) { round_trips(st, echo_client); })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->MinTime(0.3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ipc", [&](benchmark::State& st) { round_trips(st, *bridge_client); })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->MinTime(0.3)
        ->UseRealTime();

    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_counter("items_per_second"),
                                        benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("ipc");
    const auto raw = reporter.figure("raw_echo");
    if (ours && raw) std::printf("ipc round trips/s: %.0f, raw echo: %.0f, ratio: %.2f\n", *ours, *raw, *ours / *raw);
    print_ws_comparison(bridge.port(), bridge.token());
    benchmark::Shutdown();
    return 0;
}
