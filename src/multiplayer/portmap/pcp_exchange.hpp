#pragma once
// One PCP MAP exchange with a gateway over UDP, on the runtime: the request is sent, then sent
// again after 250 ms, doubling the wait, at most 3 retries and no wait above 2 s.
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "core/runtime.hpp"
#include "multiplayer/portmap/pcp_packet.hpp"

namespace ovik::multiplayer::pcp {

struct Timeouts {
    std::chrono::milliseconds first{250};
    int retries = 3;
    std::chrono::milliseconds longest{2000};
};

// The first answer that passes `check_map_answer` (granted, refused or fall back); throws
// Error("no answer in time") when every wait passes, and ends at once when `stop` fires.
core::Task<Answer> map_exchange(MapRequest request, boost::asio::ip::address gateway,
                                std::uint16_t server_port = kServerPort, Timeouts timeouts = {}, std::stop_token stop = {});

}  // namespace ovik::multiplayer::pcp
