#pragma once
// The NAT-PMP client (libnatpmp, RFC 6886) behind a small blocking interface, driven to the
// PCP exchange's time-outs. Every call blocks on the network; callers run it on the runtime's
// blocking pool.
#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>

#include "multiplayer/portmap/map_record.hpp"
#include "multiplayer/portmap/pcp_exchange.hpp"

namespace ovik::multiplayer::natpmp {

struct Grant {
    std::uint16_t external_port = 0;
    std::uint32_t lifetime = 0;
};

// A mapping request (lifetime 0 deletes the mapping). Throws Error with the client's text.
Grant map(const boost::asio::ip::address_v4& gateway, std::uint16_t gateway_port, Proto proto, std::uint16_t internal_port,
          std::uint16_t suggested_port, std::uint32_t lifetime, const pcp::Timeouts& timeouts);

// The gateway's outside address. Throws Error with the client's text.
boost::asio::ip::address_v4 public_address(const boost::asio::ip::address_v4& gateway, std::uint16_t gateway_port,
                                           const pcp::Timeouts& timeouts);

}  // namespace ovik::multiplayer::natpmp
