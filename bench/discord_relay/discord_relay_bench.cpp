// MESSAGE_CREATE dispatches from the fake gateway to "discord://message" events read by a
// bridge client: the bot's gateway task (parse, relay, event) against a plain Beast client that
// forwards the same frames to the same bridge client as they come. Prints events per second and
// p99 for both, the throughput ratio and the p99 added.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "discord/discord.hpp"
#include "discord/gateway_task.hpp"
#include "fakes/discord_gateway.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"
#include "vault/vault.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using ovik::fakes::GatewayStep;
using ovik::test::BridgeClient;
using ovik::test::Json;
using Clock = std::chrono::steady_clock;

// The sending side and read_events must agree on this number, since the reader waits for exactly
// as many events in each run.
constexpr int kFrames = 20000;

// Steady clock readings compare only within one machine's uptime, which suffices here because the
// stamp and the reading are both taken in this process.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Builds the i-th dispatch, with ids from "1" and sequence numbers from 2, so no two frames share
// either. The stamp is taken as the frame is built, so time spent queued after that counts as
// latency.
std::string frame(int i) {
    const Json d = {{"id", std::to_string(i + 1)}, {"channel_id", "55"}, {"guild_id", "10"},
                    {"author", {{"id", "4"}, {"username", "ann"}}}, {"content", std::to_string(now_us())},
                    {"mentions", Json::array()}, {"type", 0}};
    return Json({{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", i + 2}, {"d", d}}).dump();
}

struct Figures {
    double per_second = 0;
    double p99_ms = 0;
};

// Reads `kFrames` message events; each carries its send time in `content`.
Figures read_events(BridgeClient& client, Clock::time_point start) {
    std::vector<double> latency;
    latency.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        // The limit of 60 seconds holds for each event on its own, not for the whole run.
        const Json e = client.wait_event("discord://message", std::chrono::seconds(60));
        // Microseconds become milliseconds: a difference of 2500 is stored as 2.5.
        latency.push_back(static_cast<double>(now_us() - std::stoll(e["content"].get<std::string>())) / 1000.0);
    }
    // Taken before the sort, so that sorting does not count against the throughput.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latency.begin(), latency.end());
    // With 20000 samples the index is 19800, which leaves 199 values after it in sorted order.
    return {kFrames / secs, latency[static_cast<std::size_t>(latency.size() * 0.99)]};
}

// Opcode 2 is the gateway's Identify, so READY goes out only once the client has identified
// itself. Both runs use this script, which is why the plain client has to send an op 2 as well.
ovik::fakes::GatewayScript ready_script(const std::string& url) {
    return {GatewayStep::hello(30000), GatewayStep::await_op(2), GatewayStep::ready("S", url), GatewayStep::hold()};
}

}  // namespace

int main() {
    ovik::core::Runtime rt;
    ovik::platform::HeadlessShell shell(ovik::platform::HeadlessOptions{}, rt);
    shell.start();
    shell.create_window({"popout-discord", "Discord", "index.html", 800, 600, true, {}, {}, {400, 300}});
    // run() occupies its thread until shell.exit(0) at the end of main, and the join relies on
    // that call.
    std::thread shell_thread([&] { shell.run(); });
    auto client = BridgeClient::ipc(shell.port(), shell.token(), "popout-discord");
    client->keep_log(false);

    // The bot's task.
    ovik::fakes::DiscordGateway gateway(ovik::fakes::DiscordGateway::Transport::Plain);
    gateway.script({ready_script(gateway.url())});
    ovik::discord::DiscordConfig config;
    config.gateway_url = gateway.url();
    ovik::discord::Discord discord(config);
    ovik::vault::Vault vault;
    vault.install(ovik::core::Key{});
    // Must be the channel_id that frame() writes, as the bot is set up for this channel alone.
    discord.set_channels({"55"});
    auto signal = std::make_shared<ovik::discord::StopSignal>();
    // start() comes before the task because the task is handed the epoch it returns, together with
    // the same stop signal.
    auto [epoch, status] = discord.start(signal);
    ovik::discord::start_gateway_task({discord, vault, shell, rt}, "bench-token", epoch, signal);
    while (discord.status().state != "connected") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock starts only after the bot reports itself connected, so connecting and identifying
    // are not measured.
    auto start = Clock::now();
    gateway.send_many(kFrames, frame);
    const Figures ours = read_events(*client, start);
    // The bot is stopped before the baseline, which sends the same event to the same window and
    // client.
    discord.stop();

    // The baseline: a plain client that forwards each frame's data as it comes.
    ovik::fakes::DiscordGateway plain_gateway(ovik::fakes::DiscordGateway::Transport::Plain);
    plain_gateway.script({ready_script(plain_gateway.url())});
    net::io_context io;
    beast::websocket::stream<net::ip::tcp::socket> ws(io);
    net::ip::tcp::resolver resolver(io);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(plain_gateway.port())));
    ws.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/?v=10&encoding=json");
    beast::flat_buffer buffer;
    ws.read(buffer);  // HELLO
    // A read appends to the buffer, so each frame is consumed before the next read. Otherwise the
    // next parse would see two frames run together.
    buffer.consume(buffer.size());
    ws.write(net::buffer(std::string(R"({"op":2,"d":{}})")));
    ws.read(buffer);  // READY
    buffer.consume(buffer.size());
    start = Clock::now();
    plain_gateway.send_many(kFrames, frame);
    // Forwarding has its own thread so that read_events can take events while frames are still
    // coming in. The loop ends by itself after kFrames reads.
    std::thread forward([&] {
        for (int i = 0; i < kFrames; ++i) {
            ws.read(buffer);
            auto f = ovik::ipc::EventPayload::parse(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            // Only the inner "d" object is passed on, which puts "content" at the top level, where
            // read_events looks for it.
            shell.emit_to("popout-discord", "discord://message", f["d"]);
        }
    });
    const Figures plain = read_events(*client, start);
    forward.join();

    // A ratio above 1 means the bot relayed more events per second than the plain client. The
    // added p99 is a difference and can be negative.
    std::printf("relay events/s: %.0f (p99 %.2f ms), plain client: %.0f (p99 %.2f ms), ratio: %.2f, p99 added: %.2f ms\n",
                ours.per_second, ours.p99_ms, plain.per_second, plain.p99_ms, ours.per_second / plain.per_second,
                ours.p99_ms - plain.p99_ms);
    shell.exit(0);
    shell_thread.join();
    rt.shutdown();
    return 0;
}
