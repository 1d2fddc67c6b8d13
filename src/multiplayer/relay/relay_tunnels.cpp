/*
 * Gives a relay join address a listener on the loopback interface, so that plain TCP clients can
 * reach the room behind it. RelayTunnels::tunnel opens the listener and starts
 * relay_tunnel_accept, which hands each accepted socket to its own relay_tunnel_conn; that dials
 * the relay and runs the bridge. The tasks of one tunnel share a RelayRoom and its strand, while
 * the table of known addresses is guarded by a mutex.
 */
#include "multiplayer/relay/relay.hpp"

#include <map>
#include <vector>

#include "core/error.hpp"
#include "core/http_listener.hpp"
#include "core/random.hpp"
#include "multiplayer/relay/relay_bridge.hpp"
#include "multiplayer/relay/relay_control.hpp"
#include "multiplayer/relay/relay_room.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One connection to the tunnel: a relay WebSocket of its own, then the bridge.
core::Task<void> relay_tunnel_conn(std::shared_ptr<RelayRoom> room, tcp::socket sock, std::string upstream) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto connect = RelayWs::connect(upstream, {}, std::chrono::seconds(15));
    auto conn = co_await std::move(connect);
    // A failed dial just closes the local socket; the client sees its connection end and the
    // tunnel keeps listening.
    if (std::holds_alternative<RelayErr>(conn) || room->aborted) {
        sock.close(ec);
        co_return;
    }
    auto bridge = relay_bridge(room, std::get<RelayWs>(std::move(conn)), std::move(sock));
    co_await std::move(bridge);
}

core::Task<void> relay_tunnel_accept(std::shared_ptr<RelayRoom> room, std::shared_ptr<tcp::acceptor> listener, std::string upstream) {
    // Closing the listener makes the pending accept fail, which is how an abort gets the loop
    // below to end.
    RelayCloser reg(*room, [listener] {
        boost::system::error_code ec;
        listener->close(ec);
    });
    for (;;) {
        auto [ec, sock] = co_await listener->async_accept(relay_await);
        // These errors pass, so accepting goes on; other errors end the tunnel's listening.
        if (ec == net::error::would_block || ec == net::error::try_again) continue;
        if (ec || room->aborted) break;
        room->rt.spawn_on(room->strand, "multiplayer relay tunnel connection", relay_tunnel_conn(room, std::move(sock), upstream));
    }
    boost::system::error_code ec;
    listener->close(ec);
}

}  // namespace

// The mutex guards the members below, since tunnel() and listeners() can be called from different
// threads.
struct RelayTunnels::Impl {
    mutable std::mutex mu;
    std::map<std::string, std::string> table;  // relay address -> "127.0.0.1:PORT"
    std::string client_id;
    std::vector<std::shared_ptr<RelayRoom>> rooms;
    std::vector<std::shared_ptr<core::ListenerHandle>> stops;
};

RelayTunnels::RelayTunnels() : impl_(std::make_shared<Impl>()) {}
RelayTunnels::~RelayTunnels() = default;

std::size_t RelayTunnels::listeners() const {
    std::lock_guard lock(impl_->mu);
    return impl_->table.size();
}

std::string RelayTunnels::tunnel(core::Runtime& rt, const std::string& addr) {
    // An address that is not a WebSocket one needs no tunnel and comes back unchanged.
    if (!addr.starts_with("wss://") && !addr.starts_with("ws://")) return addr;
    const auto at = addr.find("/v1/join/");
    // The 9 is the length of "/v1/join/". Everything after it must be a name of 8 to 64 allowed
    // characters, so a query or trailing slash is refused, and the "?c=" added below starts the
    // query.
    if (at == std::string::npos || !relay_conn_name_ok(std::string_view(addr).substr(at + 9))) throw Error("unreachable");
    std::string client_id;
    {
        std::lock_guard lock(impl_->mu);
        if (auto it = impl_->table.find(addr); it != impl_->table.end()) return it->second;
        // Made at the first tunnel and reused, so all tunnels of this object show the relay the
        // same id.
        if (impl_->client_id.empty()) impl_->client_id = core::random_token(12);
        client_id = impl_->client_id;
    }
    auto room = std::make_shared<RelayRoom>(rt, rt.make_strand());
    // Accepted sockets inherit the acceptor's executor, which puts them on the room's strand too.
    auto listener = std::make_shared<tcp::acceptor>(room->strand);
    boost::system::error_code ec;
    listener->open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port; the real number is read back after the bind.
    if (!ec) listener->bind({net::ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (!ec) listener->listen(net::socket_base::max_listen_connections, ec);
    // Thrown before anything is stored, so a later call for the same address starts afresh.
    if (ec) throw Error(ec.message());
    const std::string local = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    // At shutdown the listener closes first, then every bridge of this tunnel.
    auto stop = std::make_shared<core::ListenerHandle>(rt, core::ListenerOptions{.name = "multiplayer relay tunnel"});
    stop->set_stop(
        room->strand,
        [listener] {
            boost::system::error_code closed;
            listener->close(closed);
        },
        [room] { room->abort(); });
    rt.spawn_on(room->strand, "multiplayer relay tunnel", relay_tunnel_accept(room, listener, addr + "?c=" + client_id));
    std::lock_guard lock(impl_->mu);
    impl_->table[addr] = local;
    impl_->rooms.push_back(room);
    impl_->stops.push_back(std::move(stop));
    return local;
}

}  // namespace ovik::multiplayer
