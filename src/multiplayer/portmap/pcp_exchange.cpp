#include "multiplayer/portmap/pcp_exchange.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "multiplayer/portmap/router_stop.hpp"

namespace ovik::multiplayer::pcp {

core::Task<Answer> map_exchange(MapRequest request, boost::asio::ip::address gateway, std::uint16_t server_port,
                                Timeouts timeouts, std::stop_token stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    using boost::asio::ip::udp;
    auto ex = co_await boost::asio::this_coro::executor;
    udp::socket socket(ex, gateway.is_v4() ? udp::v4() : udp::v6());
    boost::asio::steady_timer timer(ex);
    RouterStop stopping(stop, ex, socket, timer);
    const udp::endpoint to(gateway, server_port);
    const auto datagram = encode_map(request);
    std::array<std::uint8_t, 1100> buffer{};
    auto wait = timeouts.first;
    for (int attempt = 0; attempt <= timeouts.retries; ++attempt) {
        stopping.check();
        co_await socket.async_send_to(boost::asio::buffer(datagram), to, boost::asio::use_awaitable);
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            udp::endpoint from;
            timer.expires_at(until);
            auto got = co_await (socket.async_receive_from(boost::asio::buffer(buffer), from,
                                                           boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                                 timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
            stopping.check();
            if (got.index() == 1) break;
            const auto [error, received] = std::get<0>(got);
            if (error) throw boost::system::system_error(error);
            const auto answer = check_map_answer(std::span(buffer.data(), received), request, gateway, from.address(),
                                                 from.port(), server_port);
            if (answer.kind != Answer::Kind::Ignore) co_return answer;
        }
        wait = std::min(wait * 2, timeouts.longest);
    }
    throw Error("no answer in time");
}

}  // namespace ovik::multiplayer::pcp
