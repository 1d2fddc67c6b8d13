#pragma once
// Whom the host's connection caps count a peer as until its token is seen. An IPv6 peer counts
// by its /64: one network hands its machines addresses from it at will, so one peer could
// otherwise arrive as a new address with every connection. A relayed peer counts by its guest
// connection: every bridge the relay task dials comes from loopback, each from a port of its
// own for the one guest connection the relay announced.
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace ovik::multiplayer {

// `relayed`: the listener takes only the relay task's bridges (it listens on loopback alone).
std::string mp_peer_owner(const boost::asio::ip::tcp::endpoint& peer, bool relayed);

}  // namespace ovik::multiplayer
