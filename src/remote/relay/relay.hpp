#pragma once
// The round trip to the desktop page: a call recorded under a fresh id, raised as
// remote://rpc, answered by remote_rpc_reply (or not, within its time limit); and POST
// /api/rpc, which relays a phone's allowed command under its write lease.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "ipc/event_sink.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

struct RelayOutcome {
    bool answered = false;  // false: no answer within the time limit
    bool ok = false;
    std::string payload;
};

// One round trip to the page: an answer slot in `pending` under a fresh id, `event` raised with
// `payload` plus "req" = that id, then the answer or the time limit, the slot removed either way.
core::Task<RelayOutcome> page_round_trip(std::shared_ptr<RemoteShared> s,
                                         std::map<std::string, std::function<void(bool, std::string)>> RemoteShared::*pending,
                                         std::string event, ipc::EventPayload payload, std::chrono::steady_clock::duration timeout);

core::Task<RelayOutcome> relay_to_page(std::shared_ptr<RemoteShared> s, std::string cmd, nlohmann::json args,
                                       std::chrono::steady_clock::duration timeout);

// The page's answer; an unknown or already answered id, or a stopped server: nothing.
void remote_rpc_reply(Remote& remote, const std::string& req, bool ok, std::string payload);

// Time limits of relayed calls (tests shorten them).
struct RelayTimeouts {
    std::chrono::steady_clock::duration command = std::chrono::seconds(30);
    std::chrono::steady_clock::duration web_search = std::chrono::seconds(120);
    std::chrono::steady_clock::duration card = std::chrono::seconds(10);
    std::chrono::steady_clock::duration speech = std::chrono::seconds(120);
    std::chrono::steady_clock::duration key = std::chrono::seconds(10);  // a provider's key
    std::chrono::steady_clock::duration save = std::chrono::seconds(30);  // a reply saved by the page
    // A buffered provider reply: the longest silence between two pieces, and the wait after
    // its end for the phone to come back before the page saves it.
    std::chrono::seconds pump_idle{600};
    std::chrono::steady_clock::duration save_grace = std::chrono::seconds(60);
};

core::Task<HttpReply> rpc_route(core::Runtime& rt, std::shared_ptr<RemoteShared> s, HttpRequest req, RelayTimeouts limits = {});

}  // namespace ovik::remote
