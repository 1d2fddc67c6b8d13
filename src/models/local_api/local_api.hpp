#pragma once
// The local HTTP API of the application: the one running listener (or none) and the reports
// waiting for the page. Nothing starts it at launch; the page's settings commands do, once the
// vault is unlocked, and locking the vault stops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "models/local_api/local_api_config.hpp"
#include "models/local_api/local_api_listener.hpp"
#include "models/local_api/pending_requests.hpp"

namespace ovik::models {

class LocalApi {
public:
    static constexpr std::string_view state_key = "local_api";

    explicit LocalApi(core::Runtime& rt, LocalApiTimes times = {}) : rt_(rt), times_(times) {}
    ~LocalApi() { stop(); }
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    // Makes the listener match the record: keeps a running one with the same port and token,
    // else stops it and, when enabled, binds anew. Fails only with the port's sentence.
    std::optional<std::string> rebind(const LocalApiConfig& config, std::function<bool()> is_unlocked,
                                      std::function<void(const ipc::EventPayload&)> announce);
    // Stops the listener, then drops every waiting report (each answers "no answer").
    void stop();
    // A listener runs on this port.
    bool running_on(std::uint16_t port) const;

    PendingRequests& pending() { return pending_; }

private:
    struct Running {
        std::string token;
        std::uint16_t port = 0;
        std::shared_ptr<LocalApiListener> listener;
    };

    core::Runtime& rt_;
    const LocalApiTimes times_;
    mutable std::mutex running_mutex_;
    std::optional<Running> running_;
    PendingRequests pending_;
};

}  // namespace ovik::models
