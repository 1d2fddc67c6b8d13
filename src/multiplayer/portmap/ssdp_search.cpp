/*
 * Sends one M-SEARCH datagram per search target to the SSDP multicast group, then collects the
 * replies on the same UDP socket until a timer runs out. The header helpers pick LOCATION and ST
 * out of each reply, and a reply for a gateway target brings the timer's end forward. Socket,
 * timer and the RouterStop that cancels both live in the coroutine's frame, with the RouterStop
 * declared last so that it is destroyed first.
 */
#include "multiplayer/portmap/ssdp_search.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "multiplayer/portmap/router_stop.hpp"

namespace ovik::multiplayer::upnp {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;

// What miniupnpc's gateway search asks for, in its order; the first three name a gateway.
constexpr std::array<std::string_view, 4> kSsdpTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};
// Counts the leading entries of kSsdpTargets, so reordering that list means changing this number
// too.
constexpr std::size_t kSsdpGatewayTargets = 3;
constexpr unsigned char kSsdpHops = 2;  // miniupnpc's TTL: the LAN, and one router beyond

// MX is in whole seconds and at least 1: a delay_ms of 3000 gives 3, 2500 gives 2, and 400 or a
// negative value gives 1.
std::string ssdp_request(std::string_view target, int delay_ms) {
    const int mx = std::max(1, delay_ms / 1000);
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + std::string(target) +
           "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx) + "\r\n\r\n";
}

std::string_view ssdp_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of the answer's header `name`, trimmed; empty when it has none.
std::string ssdp_header(std::string_view msg, std::string_view name) {
    while (!msg.empty()) {
        const auto end = msg.find('\n');
        std::string_view line = msg.substr(0, end);
        msg = end == std::string_view::npos ? std::string_view{} : msg.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first colon splits name from value, so the colons inside a LOCATION URL stay in the
        // value.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && core::ascii_iequal(ssdp_trim(line.substr(0, colon)), name))
            return std::string(ssdp_trim(line.substr(colon + 1)));
    }
    return {};
}

bool ssdp_names_gateway(std::string_view st) {
    return std::any_of(kSsdpTargets.begin(), kSsdpTargets.begin() + kSsdpGatewayTargets,
                       [st](std::string_view t) { return core::ascii_iequal(t, st); });
}

}  // namespace

core::Task<std::vector<SsdpAnswer>> ssdp_search(SearchOptions options, std::stop_token stop, std::chrono::milliseconds quiet) {
    using namespace net::experimental::awaitable_operators;
    auto ex = co_await net::this_coro::executor;
    udp::socket socket(ex);
    net::steady_timer timer(ex);
    boost::system::error_code ec;
    auto local = net::ip::address_v4::any();
    if (!options.multicast_if.empty()) {
        local = net::ip::make_address_v4(options.multicast_if, ec);
        if (ec) throw Error("the search interface is not an IPv4 address: " + options.multicast_if);
    }
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(local, 0), ec);
    if (!ec && !options.multicast_if.empty()) socket.set_option(net::ip::multicast::outbound_interface(local), ec);
    if (!ec) socket.set_option(net::ip::multicast::hops(kSsdpHops), ec);
    if (ec) throw Error("the search socket: " + ec.message());

    RouterStop stopping(stop, ex, socket, timer);
    const udp::endpoint group(net::ip::make_address_v4("239.255.255.250"), 1900);
    for (const auto target : kSsdpTargets) {
        const std::string request = ssdp_request(target, options.delay_ms);
        auto sending = socket.async_send_to(net::buffer(request), group, net::as_tuple(net::use_awaitable));
        co_await std::move(sending);  // a target that cannot be sent is simply not asked
        // A cancelled send comes back as an error value that is dropped above, so the stop has to
        // be noticed here before the next target is asked.
        stopping.check();
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(options.delay_ms, 0));
    auto until = deadline;
    std::vector<SsdpAnswer> out;
    std::array<char, 2048> buf{};
    while (!stopping.stopped()) {
        timer.expires_at(until);
        udp::endpoint from;
        // Whichever finishes first cancels the other. Errors arrive as values, so a cancelled
        // receive ends the wait without an exception.
        auto got = co_await (socket.async_receive_from(net::buffer(buf), from, net::as_tuple(net::use_awaitable)) ||
                             timer.async_wait(net::as_tuple(net::use_awaitable)));
        if (got.index() == 1 || stopping.stopped()) break;
        const auto [error, n] = std::get<0>(got);
        if (error == net::error::connection_refused) continue;  // an earlier datagram's echo
        if (error) break;
        const std::string_view msg(buf.data(), n);
        std::string location = ssdp_header(msg, "LOCATION");
        // A reply without a LOCATION gives an empty string and is dropped by this same test.
        if (core::ascii_lower(location.substr(0, 7)) != "http://") continue;
        std::string st = ssdp_header(msg, "ST");
        const bool gateway = ssdp_names_gateway(st);
        // One device may answer several targets; its first ST is the one kept. The gateway test
        // ran earlier because st is moved from here.
        if (std::none_of(out.begin(), out.end(), [&](const SsdpAnswer& a) { return a.location == location; }))
            out.push_back(SsdpAnswer{std::move(location), std::move(st)});
        // Each gateway reply restarts the quiet time, capped by the deadline. With 3000 ms and a
        // quiet of 250, a gateway at 400 ms ends the search at 650, a second one at 600 moves that
        // to 850, and one at 2900 would give 3000.
        if (gateway) until = std::min(deadline, std::chrono::steady_clock::now() + quiet);
    }
    // A stop also leaves the loop by break, so this turns it into an exception instead of a
    // partial list.
    stopping.check();
    co_return out;
}

}  // namespace ovik::multiplayer::upnp
