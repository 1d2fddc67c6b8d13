/*
 * Builds the string a peer's connections are counted under: a relayed loopback peer by address and
 * port, IPv4 by the whole address, other IPv6 by its first 64 bits.
 */
#include "multiplayer/host/peer_owner.hpp"

#include <algorithm>

namespace ovik::multiplayer {

namespace net = boost::asio;

std::string mp_peer_owner(const net::ip::tcp::endpoint& peer, bool relayed) {
    net::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    if (relayed && address.is_loopback()) return "relay " + address.to_string() + " " + std::to_string(peer.port());
    if (address.is_v4()) return address.to_string();
    const net::ip::address_v6 v6 = address.to_v6();
    // A link-local /64 is every machine on the link, and loopback is this one.
    if (v6.is_loopback() || v6.is_link_local()) return v6.to_string();
    auto bytes = v6.to_bytes();
    // 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace ovik::multiplayer
