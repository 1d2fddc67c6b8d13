#pragma once
// One running local API listener: the bound 127.0.0.1 acceptor served by the serving core
// (core/http_serve.hpp) over plain TCP, its two rows, and the handle that shuts it all down
// at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/http_listener.hpp"
#include "core/http_serve.hpp"
#include "core/runtime.hpp"
#include "models/local_api/local_api_gate.hpp"
#include "models/local_api/pending_requests.hpp"

namespace ovik::models {

struct LocalApiTimes {
    // How long a report waits for the page's answer.
    std::chrono::milliseconds answer_wait = std::chrono::seconds(150);
    // A request head that has not arrived by then closes the connection.
    std::chrono::milliseconds head_wait = std::chrono::seconds(30);
    // A report body not whole by then is refused as unreadable (35 MB on loopback takes far less).
    std::chrono::milliseconds body_wait = std::chrono::seconds(30);
};

// The two rows: GET /v1/status, and POST /v1/bug-reports behind the report's checks.
std::vector<core::HttpRoute> local_api_rows(std::shared_ptr<const LocalApiServerState> state, PendingRequests& pending,
                                            LocalApiTimes times);

class LocalApiListener {
public:
    // Binds 127.0.0.1:`port` (SO_REUSEADDR first, so a port just closed binds again at once) and
    // starts serving; nothing when the port cannot be bound.
    static std::shared_ptr<LocalApiListener> start(core::Runtime& rt, LocalApiServerState state,
                                                   PendingRequests& pending, LocalApiTimes times);

    // Closes the acceptor (a new connection is refused once this returns) and every open
    // connection; requests waiting for the page are not waited for. Idempotent, any thread but
    // the runtime's own.
    void shutdown();

private:
    LocalApiListener(core::Runtime& rt, std::shared_ptr<core::ListenerHandle> handle) : rt_(rt), handle_(std::move(handle)) {}

    core::Runtime& rt_;
    std::shared_ptr<core::ListenerHandle> handle_;
    std::atomic<bool> shut_{false};
};

}  // namespace ovik::models
