#include "core/socket_wait.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::core {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock is the awaiting caller's, which awaits this where it is made
Task<boost::system::error_code> wait_readable(boost::asio::ip::tcp::socket& sock) {
    namespace net = boost::asio;
    for (;;) {
        auto [ec] = co_await sock.async_wait(net::ip::tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
        if (ec) co_return ec;
        unsigned char byte = 0;
        if (::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) co_return ec;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return ec;
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): sock is the awaiting caller's, which awaits this where it is made
Task<void> peer_gone(boost::asio::ip::tcp::socket& sock) {
    co_await wait_readable(sock);
}

}  // namespace ovik::core
