#pragma once
// The NAT-PMP client (libnatpmp, RFC 6886), driven to the PCP exchange's time-outs on the
// runtime: libnatpmp writes and reads the datagrams on its non-blocking socket, and the waits
// for its answers are the runtime's, ending at once when `stop` fires.
#include <cstdint>
#include <stop_token>

#include <boost/asio/ip/address_v4.hpp>

#include "core/runtime.hpp"
#include "multiplayer/portmap/map_record.hpp"
#include "multiplayer/portmap/pcp_exchange.hpp"

namespace ovik::multiplayer::natpmp {

struct Grant {
    std::uint16_t external_port = 0;
    std::uint32_t lifetime = 0;
};

// A mapping request (lifetime 0 deletes the mapping). Throws Error with the client's text.
core::Task<Grant> map(boost::asio::ip::address_v4 gateway, std::uint16_t gateway_port, Proto proto, std::uint16_t internal_port,
                      std::uint16_t suggested_port, std::uint32_t lifetime, pcp::Timeouts timeouts, std::stop_token stop);

// The gateway's outside address. Throws Error with the client's text.
core::Task<boost::asio::ip::address_v4> public_address(boost::asio::ip::address_v4 gateway, std::uint16_t gateway_port,
                                                       pcp::Timeouts timeouts, std::stop_token stop);

}  // namespace ovik::multiplayer::natpmp
