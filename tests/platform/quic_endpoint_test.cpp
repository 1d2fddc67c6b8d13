// The QUIC endpoint between two endpoints of one process on loopback.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"

namespace ovik::platform::quic {
namespace {

using namespace std::chrono_literals;

const std::string test_alpn = "qel-sync/1";

core::Key fresh_key() {
    core::Key k{};
    core::random_bytes(k);
    return k;
}

EndpointConfig loopback_config(core::Key secret = fresh_key()) {
    EndpointConfig c;
    c.secret = secret;
    c.alpn = test_alpn;
    c.v4 = UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    return c;
}

UdpAddr addr_of(const Endpoint& e) { return UdpAddr(boost::asio::ip::make_address("127.0.0.1"), e.port()); }

struct Pair {
    core::Runtime rt;
    std::shared_ptr<Endpoint> a;
    std::shared_ptr<Endpoint> b;
    Pair() : a(endpoint_open(rt, loopback_config())), b(endpoint_open(rt, loopback_config())) {}
    ~Pair() {
        rt.wait(close_both(a, b));
        rt.shutdown();
    }
    static core::Task<void> close_both(std::shared_ptr<Endpoint> x, std::shared_ptr<Endpoint> y) {
        co_await x->close(1s);
        co_await y->close(1s);
    }
};

struct Linked {
    std::shared_ptr<Connection> dialled, accepted;
    std::shared_ptr<Stream> dial_stream, accept_stream;
};

// a dials b, opens the stream and writes `first`; b accepts the connection and the stream.
core::Task<Linked> link_up(std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, core::Bytes first) {
    Linked l;
    auto dial = a->connect(b->id(), {addr_of(*b)}, 5s);
    l.dialled = co_await std::move(dial);
    auto open = l.dialled->open_stream();
    l.dial_stream = co_await std::move(open);
    auto write = l.dial_stream->write_all(std::move(first));
    co_await std::move(write);
    auto acc = b->accept();
    l.accepted = co_await std::move(acc);
    auto accs = l.accepted->accept_stream(5s);
    l.accept_stream = co_await std::move(accs);
    co_return l;
}

TEST(QuicEndpoint, DialAndAcceptCarryOneStreamBothWaysAndTheCloseReason) {
    Pair p;
    auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'h', 'i'}));
    ASSERT_TRUE(l.accepted);
    ASSERT_TRUE(l.accept_stream);
    EXPECT_EQ(l.dialled->remote_id(), p.b->id());
    EXPECT_EQ(l.accepted->remote_id(), p.a->id());
    EXPECT_TRUE(l.dialled->path_direct());

    auto exchange = [](Linked l) -> core::Task<std::string> {
        std::vector<std::uint8_t> two(2);
        auto r1 = l.accept_stream->read_exact(two);
        bool ok = co_await std::move(r1);
        auto w = l.accept_stream->write_all(core::Bytes{'y', 'o', '!'});
        co_await std::move(w);
        std::vector<std::uint8_t> three(3);
        auto r2 = l.dial_stream->read_exact(three);
        bool ok2 = co_await std::move(r2);
        co_return std::string(ok && ok2 ? "" : "short ") + std::string(two.begin(), two.end()) + "/" +
            std::string(three.begin(), three.end());
    };
    EXPECT_EQ(p.rt.wait(exchange(l)), "hi/yo!");

    l.dialled->close(0, "done");
    auto until_closed = [](std::shared_ptr<Stream> s) -> core::Task<std::string> {
        std::vector<std::uint8_t> one(1);
        try {
            auto r = s->read_some(one);
            co_await std::move(r);
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return "no failure";
    };
    EXPECT_EQ(p.rt.wait(until_closed(l.accept_stream)), "the other side closed the connection (0: done)");
    auto info = l.accepted->close_info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->by_peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "done");
    EXPECT_TRUE(l.accepted->closed());
}

}  // namespace
}  // namespace ovik::platform::quic
