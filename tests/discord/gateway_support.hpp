/*
 * Runs a gateway task directly against the fake gateway, without the connect command or a library.
 * The task works on the runtime's threads while the test polls the frames the fake recorded, the
 * shell's events and the requested back-off waits. A test scripts the gateway first, then calls
 * start, then waits on a condition before reading results.
 */
#pragma once
// A gateway task against the fake gateway: the runtime, a recording shell for the events, a
// vault slot, and the pacing the test reads (back-off waits recorded, not slept).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "discord/discord.hpp"
#include "discord/gateway_task.hpp"
#include "discord/status_updates.hpp"
#include "fakes/discord_gateway.hpp"
#include "support/http_loop.hpp"
#include "support/recording_shell.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

struct GatewayRig {
    fakes::DiscordGateway gateway;
    HttpLoop loop;
    RecordingShell shell;
    vault::Vault vault;
    std::mutex m;
    std::vector<long> waits;  // each back-off wait asked for, in ms
    // Held by pointer because the configuration is only complete inside the constructor body,
    // after adjust has run.
    std::unique_ptr<discord::Discord> discord;

    explicit GatewayRig(fakes::DiscordGateway::Transport transport = fakes::DiscordGateway::Transport::Tls,
                        std::function<void(discord::DiscordConfig&)> adjust = {})
        : gateway(transport) {
        discord::DiscordConfig c;
        c.api_base = "http://127.0.0.1:1/api/v10";
        c.gateway_url = gateway.url();
        c.product_url = "https://example.test";
        c.ca_pem = gateway.ca_pem();
        // A fixed 0.5 puts the first heartbeat at half the interval: 20 ms for an interval of 40
        // ms.
        c.pacing.unit_random = [] { return 0.5; };
        c.pacing.jitter_ms = [] { return 0u; };
        // Runs on the task's side while the test reads the list, hence the lock. It records the
        // wait asked for and returns zero.
        c.pacing.backoff = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(m);
            waits.push_back(static_cast<long>(d.count()));
            return std::chrono::milliseconds(0);
        };
        // Applied after the defaults, so a test can override any of them.
        if (adjust) adjust(c);
        discord = std::make_unique<discord::Discord>(std::move(c));
        vault.install(core::Key{});
    }
    // The task holds references to discord, vault and shell, so it must be stopped before they are
    // destroyed.
    ~GatewayRig() { loop.rt.shutdown(); }

    // What discord_connect does once it has the token.
    std::uint64_t start(std::string token = "tok") {
        auto signal = std::make_shared<discord::StopSignal>();
        auto [epoch, status] = discord->start(signal);
        discord::start_gateway_task({*discord, vault, shell, loop.rt}, std::move(token), epoch, signal);
        return epoch;
    }
    std::vector<long> waits_now() {
        std::lock_guard lock(m);
        return waits;
    }
    bool ended() {
        return gateway.wait_for([&] { return loop.rt.pending() == 0; });
    }
    // Waits for at least n frames with this op on one connection. Connections count from 0, so 1
    // is the first reconnect.
    bool frames_on(int connection, int op, std::size_t n = 1) {
        return gateway.wait_for([&] {
            std::vector<fakes::GatewayFrame> mine;
            for (auto& f : gateway.frames())
                if (f.connection == connection) mine.push_back(f);
            return fakes::frames_with_op(mine, op).size() >= n;
        });
    }
    // Takes a snapshot without waiting; call frames_on first if the frame may still be on its way.
    std::vector<nlohmann::json> ops_on(int connection, int op) {
        std::vector<fakes::GatewayFrame> mine;
        for (auto& f : gateway.frames())
            if (f.connection == connection) mine.push_back(f);
        return fakes::frames_with_op(mine, op);
    }
};

}  // namespace ovik::test
