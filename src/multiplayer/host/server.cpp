#include "multiplayer/host/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <string>

#include <boost/asio/ip/v6_only.hpp>

#include "core/http_serve.hpp"
#include "multiplayer/host/peer_owner.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

void keep_alive(tcp::acceptor& a) {
    a.set_option(net::socket_base::keep_alive(true));
    const int idle = 30, interval = 10;
    if (::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        throw boost::system::system_error(errno, boost::system::system_category());
}

}  // namespace

tcp::acceptor mp_bind_listener(core::Runtime& rt, std::uint16_t port, bool loopback_only) {
    try {
        tcp::acceptor a(rt.io_context());
        a.open(tcp::v6());
        a.set_option(net::ip::v6_only(false));
        a.set_option(net::socket_base::reuse_address(true));
        keep_alive(a);
        a.bind({loopback_only ? net::ip::address(net::ip::address_v6::loopback()) : net::ip::address(net::ip::address_v6::any()), port});
        a.listen(1024);
        a.non_blocking(true);
        return a;
    } catch (const boost::system::system_error&) {
        // No IPv6 here: the IPv4 listener on the same port.
    }
    tcp::acceptor a(rt.io_context());
    a.open(tcp::v4());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind({loopback_only ? net::ip::address(net::ip::address_v4::loopback()) : net::ip::address(net::ip::address_v4::any()), port});
    a.listen(128);
    keep_alive(a);
    a.non_blocking(true);
    return a;
}

namespace {

// The seated guest whose token the request carries, or none.
std::optional<std::string> seated_guest(HostState& host, const HttpRequest& req) {
    std::lock_guard lock(host.mu);
    return host.bearer_locked(req.headers);
}

}  // namespace

std::shared_ptr<core::ListenerHandle> serve_mp(core::Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                               std::shared_ptr<HostState> host, bool relayed, ServerLimits limits) {
    core::HttpServeOptions o;
    o.listener.name = "multiplayer";
    // The handshake's last records (the session tickets) and each reply go out in several small
    // TLS records; Nagle would hold the later ones behind the guest's delayed acknowledgement.
    o.listener.no_delay = true;
    // However many peers hold the shared slots, from however many addresses or from a seated
    // guest's own, a seated guest's token still gets in.
    o.admission.max_connections = limits.max_connections + limits.reserved_connections;
    o.admission.reserved = limits.reserved_connections;
    o.admission.max_per_address = limits.max_per_address;
    o.admission.owner = [relayed](const tcp::endpoint& peer) { return mp_peer_owner(peer, relayed); };
    o.admission.overflow = limits.overflow_connections;
    o.admission.overflow_timeout = std::min(limits.first_request_timeout, limits.request_timeout);
    o.admission.trusted = [host](const HttpRequest& req) { return seated_guest(*host, req); };
    mp_serve_rules(o);
    const auto first_wait = std::min(limits.first_request_timeout, limits.request_timeout);
    o.handshake_timeout = first_wait;
    o.first_request_timeout = first_wait;
    o.request_timeout = limits.request_timeout;
    return core::serve_http(rt, std::move(acceptor), std::move(tls), std::move(o), mp_routes(std::move(host)));
}

}  // namespace ovik::multiplayer
