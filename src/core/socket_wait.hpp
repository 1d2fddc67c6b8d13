#pragma once
// Waiting on a socket without reading it. The reactor can report a socket readable when it
// is not (a readiness edge left over from bytes an earlier read took), so each wake-up is
// checked with a peek before it counts.
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"

namespace ovik::core {

// Completes once the socket holds a byte, the peer closed, or the socket failed; a wait
// that was cancelled completes too, with its error.
Task<boost::system::error_code> wait_readable(boost::asio::ip::tcp::socket& sock);

// Completes when the peer closes (or sends anything, which a stream's peer never does).
Task<void> peer_gone(boost::asio::ip::tcp::socket& sock);

}  // namespace ovik::core
