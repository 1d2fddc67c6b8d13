/*
 * Keeps the bridge's shared state behind one mutex and hands out copies of the status and the
 * token. `start` and `stop` each advance the epoch and raise the signal they displace; a task
 * passes its epoch to `update` and `task_ended`, which do nothing once it is outdated. That way a
 * task still winding down cannot overwrite the state of its successor. StopSignal has a mutex of
 * its own and runs its waker outside it.
 */
#include "discord/discord.hpp"

#include <algorithm>
#include <random>

#include "core/endpoints.hpp"
#include "core/json_optional.hpp"
#include "core/random.hpp"

namespace ovik::discord {
namespace {

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    core::random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
}

// The kept token's bytes are overwritten before it goes.
void drop_token(std::optional<std::string>& token) {
    if (token) std::fill(token->begin(), token->end(), '\0');
    token.reset();
}

// Leaves `state` alone: `start` and `stop` set it themselves beside this call.
void clear_fields(DiscordStatus& s) {
    s.guilds.clear();
    s.bot_id.reset();
    s.bot_name.reset();
    s.application_id.reset();
    s.last_error.reset();
}

}  // namespace

nlohmann::ordered_json to_json(const DiscordStatus& s) {
    nlohmann::ordered_json guilds = nlohmann::ordered_json::array();
    for (const auto& g : s.guilds) guilds.push_back({{"id", g.id}, {"name", g.name}});
    nlohmann::ordered_json out;
    out["state"] = s.state;
    out["botId"] = core::text_or_null(s.bot_id);
    out["botName"] = core::text_or_null(s.bot_name);
    out["applicationId"] = core::text_or_null(s.application_id);
    out["guilds"] = std::move(guilds);
    out["lastError"] = core::text_or_null(s.last_error);
    return out;
}

void StopSignal::raise() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
        // Copied out so that it runs without the lock: a waker that calls back into this signal
        // would otherwise deadlock.
        wake = wake_;
    }
    if (wake) wake();
}

bool StopSignal::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

void StopSignal::on_raise(std::function<void()> wake) {
    bool now = false;
    {
        std::lock_guard lock(mutex_);
        // Storing the waker and reading the flag under one lock leaves no gap: an earlier raise
        // shows in `now`, a later one finds `wake_`.
        wake_ = wake;
        now = raised_;
    }
    if (now && wake) wake();
}

void StopSignal::clear_waker() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

DiscordConfig default_config() {
    const auto& hosts = core::endpoints().discord;
    DiscordConfig c;
    c.api_base = hosts.api_base;
    c.gateway_url = hosts.gateway;
    c.product_url = hosts.product_url;
    // The top 53 bits scaled by 2^-53: a double holds them exactly, so the largest result is 1 -
    // 2^-53 and 1.0 is not reached.
    c.pacing.unit_random = [] { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; };
    c.pacing.jitter_ms = [] { return static_cast<unsigned>(random_u64() % 1000); };
    c.pacing.backoff = [](std::chrono::milliseconds d) { return d; };
    return c;
}

Discord::Discord() : Discord(default_config()) {}

// Fills in just the pacing functions the caller left empty, so that the task can call them
// unchecked; the other settings are taken as given.
Discord::Discord(DiscordConfig config) : config_(std::move(config)) {
    const DiscordConfig defaults = default_config();
    if (!config_.pacing.unit_random) config_.pacing.unit_random = defaults.pacing.unit_random;
    if (!config_.pacing.jitter_ms) config_.pacing.jitter_ms = defaults.pacing.jitter_ms;
    if (!config_.pacing.backoff) config_.pacing.backoff = defaults.pacing.backoff;
}

DiscordStatus Discord::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool Discord::channel_enabled(std::string_view id) const {
    std::lock_guard lock(mutex_);
    // The set's transparent comparator allows a lookup by string_view without building a string.
    return enabled_channels_.find(id) != enabled_channels_.end();
}

std::pair<bool, std::optional<std::string>> Discord::channel_and_token(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (enabled_channels_.find(id) == enabled_channels_.end()) return {false, std::nullopt};
    return {true, token_};
}

std::string Discord::bot_id() const {
    std::lock_guard lock(mutex_);
    return status_.bot_id.value_or("");
}

std::uint64_t Discord::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

DiscordStatus Discord::stop() {
    std::shared_ptr<StopSignal> signal;
    DiscordStatus copy;
    {
        std::lock_guard lock(mutex_);
        signal = std::move(stop_signal_);
        stop_signal_.reset();
        drop_token(token_);
        enabled_channels_.clear();
        // From here on the old task's `update` and `task_ended` calls are ignored, even before it
        // notices the signal.
        ++epoch_;
        status_.state = "off";
        clear_fields(status_);
        copy = status_;
    }
    // Raised outside the lock: its waker only posts to the task's strand.
    if (signal) signal->raise();
    return copy;
}

bool Discord::set_channels(std::set<std::string> channels) {
    std::lock_guard lock(mutex_);
    enabled_channels_.clear();
    // Inserted, not assigned: the two sets differ in comparator type.
    enabled_channels_.insert(channels.begin(), channels.end());
    return stop_signal_ != nullptr;
}

std::pair<std::uint64_t, DiscordStatus> Discord::start(std::shared_ptr<StopSignal> signal,
                                                       std::optional<std::string> token) {
    std::shared_ptr<StopSignal> replaced;
    std::pair<std::uint64_t, DiscordStatus> out;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        // The displaced signal, null when no task ran, is carried out of the lock and raised
        // below.
        replaced = std::exchange(stop_signal_, std::move(signal));
        drop_token(token_);
        token_ = std::move(token);
        status_.state = "connecting";
        clear_fields(status_);
        out = {epoch_, status_};
    }
    if (replaced) replaced->raise();
    return out;
}

std::optional<DiscordStatus> Discord::update(std::uint64_t epoch, const std::function<void(DiscordStatus&)>& change) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return std::nullopt;
    // Runs under the lock, so `change` must not call this object's locking methods: the mutex is
    // not recursive.
    change(status_);
    return status_;
}

void Discord::task_ended(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return;
    // With the signal gone `set_channels` returns false, so the next connect starts a new task.
    // Epoch and status stay as they are.
    stop_signal_.reset();
    drop_token(token_);
}

}  // namespace ovik::discord
