#pragma once
// The stop of the bridge and the gateway task's status updates, each followed by
// "discord://status" to every window when it changed something.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "discord/discord.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::discord {

inline constexpr const char* kStatusEvent = "discord://status";
inline constexpr const char* kRetryingText = "Could not reach Discord. Retrying.";

void emit_status(ipc::EventSink& events, const DiscordStatus& status);

// Stops the running task (if any), empties the channel set, moves the epoch on, resets the
// status to "off" and sends it: on every call.
void discord_stop(Discord& discord, ipc::EventSink& events);

// The updates of the task started with `epoch`; each is dropped once the epoch moved on.
class StatusUpdates {
public:
    StatusUpdates(Discord& discord, ipc::EventSink& events, std::uint64_t epoch)
        : discord_(discord), events_(events), epoch_(epoch) {}

    void connecting();
    void retrying();
    void ready(const nlohmann::json& d);
    void resumed();
    void guild_add(const std::string& id, const std::string& name);
    void guild_remove(const std::string& id);
    void stopped(const std::optional<std::string>& reason);

    std::uint64_t epoch() const { return epoch_; }

private:
    void apply(const std::function<void(DiscordStatus&)>& change);
    Discord& discord_;
    ipc::EventSink& events_;
    std::uint64_t epoch_;
};

// A non-negative JSON integer (as parsed, or as built in code).
std::optional<std::uint64_t> json_u64(const nlohmann::json& j);

// `j[key]` when it is a non-empty string.
std::optional<std::string> json_nonempty_str(const nlohmann::json& j, const char* key);

}  // namespace ovik::discord
