#pragma once
// The Discord bridge's state, one per application: the status the page is shown, the enabled
// channels, the stop signal of the running gateway task and the epoch that every start and
// stop advances (a task's updates count only while the epoch is still its own). One mutex,
// held only for short field updates and copies: never across the settings store, a request,
// the start of a task or the sending of an event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "discord/identity_lock.hpp"

namespace ovik::discord {

struct DiscordGuild {
    std::string id;
    std::string name;
};

struct DiscordStatus {
    std::string state;  // "off", "connecting", "connected"; "" from launch until the first start or stop
    std::optional<std::string> bot_id;
    std::optional<std::string> bot_name;
    std::optional<std::string> application_id;
    std::vector<DiscordGuild> guilds;
    std::optional<std::string> last_error;
};

// state, botId, botName, applicationId, guilds ({id, name}), lastError.
nlohmann::ordered_json to_json(const DiscordStatus& s);

// The stop signal of one gateway task. Raising it is final; the task learns of it through the
// flag and the waker it installed (which posts to the task's own strand).
class StopSignal {
public:
    void raise();
    bool raised() const;
    // Runs `wake` on every raise from now on; at once when already raised.
    void on_raise(std::function<void()> wake);
    void clear_waker();

private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    std::function<void()> wake_;
};

// What the task uses of time and chance, so tests can check the pacing without sleeping.
struct GatewayPacing {
    std::function<double()> unit_random;  // [0, 1): the first heartbeat's share of the interval
    std::function<unsigned()> jitter_ms;  // 0..999: added to each back-off wait
    // The back-off wait the task asked for -> how long it really waits (identity by default).
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> backoff;
};

struct DiscordConfig {
    std::string api_base;     // REST base, ending "/api/v10"
    std::string gateway_url;  // the default gateway (wss://, or ws:// on loopback when moved)
    std::string product_url;  // named in the user agent
    std::string ca_pem;       // trust anchors for wss; empty: the system store
    GatewayPacing pacing;
    std::size_t max_frame = 32u << 20;  // a longer message is a read failure
};

// The endpoints' values and the real clock and random source.
DiscordConfig default_config();

class Discord {
public:
    static constexpr std::string_view state_key = "discord";

    Discord();
    explicit Discord(DiscordConfig config);

    const DiscordConfig& config() const { return config_; }
    IdentityLock& identity_lock() { return identity_lock_; }

    DiscordStatus status() const;
    bool channel_enabled(std::string_view id) const;
    // Whether the channel is enabled and, when it is, the running connection's token (nothing
    // while no connection holds one), in one look under the lock.
    std::pair<bool, std::optional<std::string>> channel_and_token(std::string_view id) const;
    std::string bot_id() const;  // "" while not known

    // discord_stop's steps under the lock; the status to send.
    DiscordStatus stop();
    // discord_connect step 2: replaces the channel set; whether a task is running.
    bool set_channels(std::set<std::string> channels);
    // discord_connect step 5: the new task's epoch and the status to send. A signal stored
    // before is raised (its task stops). `token`, the one the task was started with, is kept
    // for the posts while the connection lasts: every change of the stored token, a lock of
    // the vault and a switch of vaults stop it first, and with it the kept copy goes.
    std::pair<std::uint64_t, DiscordStatus> start(std::shared_ptr<StopSignal> signal,
                                                  std::optional<std::string> token = std::nullopt);
    // Applies `change` when `epoch` is current; the status to send, or nothing.
    std::optional<DiscordStatus> update(std::uint64_t epoch, const std::function<void(DiscordStatus&)>& change);
    // The task ended by itself: drops the stop signal while `epoch` is current.
    void task_ended(std::uint64_t epoch);
    std::uint64_t epoch() const;

private:
    DiscordConfig config_;
    IdentityLock identity_lock_;
    mutable std::mutex mutex_;
    DiscordStatus status_;
    std::set<std::string, std::less<>> enabled_channels_;
    std::shared_ptr<StopSignal> stop_signal_;
    std::optional<std::string> token_;  // the running connection's
    std::uint64_t epoch_ = 0;
};

}  // namespace ovik::discord
