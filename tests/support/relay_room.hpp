#pragma once
// A host room on the fake relay for a plain local server, and the guest tunnel's loopback port
// for it: the whole relayed path without the multiplayer host around it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fakes/relay.hpp"
#include "multiplayer/relay/relay.hpp"

namespace ovik::test {

struct RelayRoom {
    std::shared_ptr<multiplayer::RelayRun> run;
    multiplayer::RelayTunnels tunnels;
    std::uint16_t tunnel_port = 0;

    RelayRoom(core::Runtime& rt, const fakes::FakeRelay& relay, boost::asio::ip::tcp::endpoint local) {
        run = boost::asio::co_spawn(rt.io_executor(),
                                    multiplayer::relay_host_start(rt, relay.base(), {"access-token", "room-key-0123456789"}, local, {}),
                                    boost::asio::use_future)
                  .get();
        std::string addr;
        {
            std::lock_guard lock(run->mu);
            addr = run->status.addr;
        }
        const std::string tunnel = tunnels.tunnel(rt, addr);
        tunnel_port = static_cast<std::uint16_t>(std::stoi(tunnel.substr(tunnel.rfind(':') + 1)));
    }
    void close() {
        if (run->abort) run->abort();
    }
};

}  // namespace ovik::test
