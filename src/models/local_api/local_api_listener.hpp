#pragma once
// One running local API listener: the bound 127.0.0.1 acceptor, its connections (one coroutine
// each, on a strand of their own) and the handle that shuts it all down at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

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

class LocalApiConnection;

class LocalApiListener : public std::enable_shared_from_this<LocalApiListener> {
public:
    // Binds 127.0.0.1:`port` (SO_REUSEADDR first, so a port just closed binds again at once) and
    // starts serving; nothing when the port cannot be bound.
    static std::shared_ptr<LocalApiListener> start(core::Runtime& rt, LocalApiServerState state,
                                                   PendingRequests& pending, LocalApiTimes times);
    ~LocalApiListener();

    // Closes the acceptor (a new connection is refused once this returns) and every open
    // connection; requests waiting for the page are not waited for. Idempotent, any thread but
    // the runtime's own.
    void shutdown();

private:
    LocalApiListener(core::Runtime& rt, LocalApiServerState state, PendingRequests& pending, LocalApiTimes times);
    core::Task<void> accept_loop(std::shared_ptr<LocalApiListener> self);
    void close_all();  // on the strand

    core::Runtime& rt_;
    core::IoStrand strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    const LocalApiServerState state_;
    PendingRequests& pending_;
    const LocalApiTimes times_;
    std::vector<std::weak_ptr<LocalApiConnection>> connections_;  // on the strand
    std::atomic<bool> shut_{false};
    std::optional<core::CancelOnStop> on_stop_;
};

}  // namespace ovik::models
