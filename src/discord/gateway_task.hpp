#pragma once
// One gateway connection of the bot, kept alive across reconnects until it is told to stop or
// Discord refuses the token or the intents. It runs as one coroutine on a strand of its own;
// every wait is a timer or a socket read, and its stop signal (and the runtime's root stop)
// wakes it at any wait: a stopped task sends nothing more but a close frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "discord/discord.hpp"
#include "ipc/event_sink.hpp"
#include "vault/vault.hpp"

namespace ovik::discord {

struct GatewayDeps {
    Discord& discord;
    vault::Vault& vault;
    ipc::EventSink& events;
    core::Runtime& runtime;
};

// The loop, to be run on a strand: a reason when Discord refused the connection for good, nothing when it stopped on
// request or because the vault was locked.
core::Task<std::optional<std::string>> discord_gateway_loop(GatewayDeps deps, std::string token, std::uint64_t epoch,
                                                            std::shared_ptr<StopSignal> stop);

// Starts the task on the runtime (not awaited): the loop, then status_stopped with its reason,
// then the stop signal dropped while the epoch is still the task's.
void start_gateway_task(GatewayDeps deps, std::string token, std::uint64_t epoch, std::shared_ptr<StopSignal> stop);

}  // namespace ovik::discord
