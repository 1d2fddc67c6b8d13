#pragma once
// Opening a room on the relay: the host route's WebSocket with the room key (and the account's
// bearer token when given), then the relay's opening message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "multiplayer/relay/relay_ws.hpp"

namespace ovik::multiplayer {

struct HostOpened {
    RelayWs ws;
    std::string room;
    std::uint64_t expires = 0;
};

// `url` is the whole host route (the relay base, "/v1/host" and any query). The connection
// within `connect`, the opening as its first text message within `first_message`, else
// Net("no open").
core::Task<std::variant<HostOpened, RelayErr>> relay_host_open(std::string url, std::string key, std::optional<std::string> token,
                                                         std::chrono::steady_clock::duration connect,
                                                         std::chrono::steady_clock::duration first_message);

}  // namespace ovik::multiplayer
