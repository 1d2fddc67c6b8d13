/*
 * Keeps at most one listener running: rebind swaps it and stop ends it under running_mutex_, which
 * running_on also takes, so no caller sees a half-finished swap.
 */
#include "models/local_api/local_api.hpp"

#include <fmt/format.h>

namespace ovik::models {

std::optional<std::string> LocalApi::rebind(const LocalApiConfig& config, std::function<bool()> is_unlocked,
                                            std::function<void(const ipc::EventPayload&)> announce) {
    std::lock_guard lock(running_mutex_);
    if (running_) {
        if (config.enabled && running_->port == config.port && running_->token == config.token) return std::nullopt;
        // The old listener must be down before the bind below, as a new token on the same port
        // needs that port again.
        running_->listener->shutdown();
        running_.reset();
    }
    if (!config.enabled) return std::nullopt;

    LocalApiServerState state{std::make_shared<const std::string>(config.token), config.port, kLocalApiBodyLimit,
                              std::move(is_unlocked), std::move(announce)};
    auto listener = LocalApiListener::start(rt_, std::move(state), pending_, times_);
    // running_ is still empty here, so a failed start leaves no listener, not the previous one.
    if (!listener) return fmt::format("Port {} is in use by another program. Choose another port.", config.port);
    running_ = Running{config.token, config.port, std::move(listener)};
    return std::nullopt;
}

void LocalApi::stop() {
    {
        std::lock_guard lock(running_mutex_);
        if (running_) running_->listener->shutdown();
        running_.reset();
    }
    pending_.clear();
}

bool LocalApi::running_on(std::uint16_t port) const {
    std::lock_guard lock(running_mutex_);
    return running_ && running_->port == port;
}

}  // namespace ovik::models
