#pragma once
// The host half of a relay room: guests reach the table through the maker's relay, which
// hands each guest connection to the host; the host joins it to its own loopback HTTPS server,
// so TLS still runs end to end. The access token and the room key are never logged.
// The parts: relay_address (where the relay is), relay_url and relay_ws (the WebSocket
// client), relay_control (the control messages), relay_room (the room's task and its
// closers), relay_bridge (a WebSocket joined to a TCP connection), and the two halves declared
// here: relay_host and relay_tunnels.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "multiplayer/host/records.hpp"
#include "multiplayer/relay/relay_ws.hpp"

namespace ovik::multiplayer {

struct RelayStatus {
    std::string state;  // "open", "reconnecting", "closed"
    std::string addr;
    std::uint64_t expires = 0;
    std::optional<std::string> reason;
};
void to_json(nlohmann::ordered_json& j, const RelayStatus& s);

struct RelayRun {
    std::mutex mu;
    RelayStatus status;
    std::function<void()> abort;  // ends the room task and its connections
};

// How the room's task waits and connects (tests shorten the waits and trust loopback).
struct RelayTiming {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
    std::chrono::steady_clock::duration first_message = std::chrono::seconds(15);
    std::chrono::steady_clock::duration ping = std::chrono::seconds(30);
    std::chrono::steady_clock::duration close_after = std::chrono::milliseconds(500);
    // The wait before a reconnection attempt (the tests record it instead of sleeping).
    std::function<core::Task<void>(std::chrono::seconds)> sleep;
};

// Opens the host's room and starts its task. `notify` runs after every status change.
// Fails with ovik::Error carrying relay_error_word (after the "[multiplayer] relay: " line).
core::Task<std::shared_ptr<RelayRun>> relay_host_start(core::Runtime& rt, std::string base, RelayArgs args,
                                                       boost::asio::ip::tcp::endpoint local, std::function<void()> notify,
                                                       RelayTiming timing = {});

// The guest side: a relay-room address becomes a loopback address whose connections are each
// bridged to the relay's join route, so the guest's TLS runs end to end to the host. One
// listener per relay address for the life of the runtime; every connection of the process
// sends the same client id.
class RelayTunnels {
public:
    RelayTunnels();
    ~RelayTunnels();
    RelayTunnels(const RelayTunnels&) = delete;
    RelayTunnels& operator=(const RelayTunnels&) = delete;

    // The address to dial instead of `addr`: unchanged when it is no "ws://"/"wss://" address;
    // "127.0.0.1:PORT" for a relay room. Fails (ovik::Error) with "unreachable" for a relay
    // address without a usable room, or with the system's text when no listener can be bound.
    std::string tunnel(core::Runtime& rt, const std::string& addr);
    // Listeners made so far.
    std::size_t listeners() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Teardown: half a second later the room's task is aborted (its connections close).
void relay_close(core::Runtime& rt, std::shared_ptr<RelayRun> run, std::chrono::steady_clock::duration after);

}  // namespace ovik::multiplayer
