// The direct sessions on two real QUIC endpoints on loopback: dial and accept, both sides
// dialling at once, a frame of the largest length through the link, and strangers that get
// nothing and leave no trace.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/address.hpp>

#include "core/random.hpp"
#include "direct_fixture.hpp"
#include "fakes/quic_stranger.hpp"
#include "support/udp_cable.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"

using namespace ovik;
namespace dq = ovik::test::dq;
namespace quic = ovik::platform::quic;

namespace {

using namespace std::chrono_literals;

quic::UdpAddr loopback_at(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

std::shared_ptr<quic::Endpoint> loopback_endpoint(core::Runtime& rt, std::chrono::milliseconds pending_limit = 20s,
                                                  std::function<bool(const quic::EndpointId&)> expected = {},
                                                  std::optional<core::Key> secret = std::nullopt) {
    quic::EndpointConfig c;
    if (secret)
        c.secret = *secret;
    else
        core::random_bytes(c.secret);
    c.alpn = std::string(sync::kDirectAlpn);
    c.v4 = loopback_at(0);
    c.pending_limit = pending_limit;
    c.expected_peer = std::move(expected);
    return quic::endpoint_open(rt, c);
}

core::Task<void> write_quietly(std::shared_ptr<quic::Stream> out, core::Bytes wire) {
    try {
        auto write = out->write_all(std::move(wire));
        co_await std::move(write);
    } catch (const std::exception&) {
        // the reader gave up on the frame: the write may break
    }
}

struct QuicSide : dq::Side {
    QuicSide(std::shared_ptr<quic::Endpoint> e, char device) : dq::Side(e->id(), device, e) {}
    sync::PeerAddr addr() const { return sync::PeerAddr{id, {loopback_at(ep->port())}}; }
};

struct DirectQuic : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    std::atomic<bool> b_expects_a{false};  // b's endpoint counts a's key as a member's
    QuicSide a{loopback_endpoint(rt), 'a'};
    QuicSide b{loopback_endpoint(rt, 1500ms, [this](const quic::EndpointId& id) { return b_expects_a.load() && id == a.id; }),
               'b'};

    // Sides a test adds; they go after the runtime's drain, as a and b do.
    std::vector<std::unique_ptr<QuicSide>> more;

    ~DirectQuic() override {
        std::vector<dq::Side*> sides{&a, &b};
        for (auto& s : more) sides.push_back(s.get());
        for (dq::Side* s : sides) {
            sync::direct_sessions_stop_all(s->tables);
            rt.wait(s->ep->close(500ms));
        }
        rt.shutdown();
    }
    void listen(dq::Side& s) { rt.spawn("test accept", sync::direct_accept_loop(s.ctx(rt), s.ep)); }
    void dial(QuicSide& from, const QuicSide& to) {
        rt.spawn("test dial", sync::direct_dial(from.ctx(rt), from.ep, to.addr(), to.device));
    }
    // b's reading of one frame that a announces as `length` and follows with `body` bytes,
    // written while b reads: flow control lets only so much ahead. b reads it with the first
    // frame's reader, or with the link's (`pump`), which then also says why it stopped.
    std::optional<std::size_t> frame_across(std::uint32_t length, std::size_t body, bool pump = false,
                                            std::optional<std::string>* why = nullptr) {
        auto conn = rt.wait(a.ep->connect(b.id, {loopback_at(b.ep->port())}, 5s));
        auto out = rt.wait(conn->open_stream());
        core::Bytes wire(4 + body, 0x5a);
        for (std::size_t i = 0; i < 4; ++i) wire[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        rt.spawn("test writer", write_quietly(out, std::move(wire)));
        auto in_conn = rt.wait(b.ep->accept());
        in_conn->admit();
        auto in = rt.wait(in_conn->accept_stream(5s));
        auto queue = std::make_shared<sync::FrameQueue>(rt.io_executor(), sync::kFrameQueueBytes);
        std::optional<std::size_t> got;
        if (pump) {
            rt.spawn("test pump", sync::frame_pump(in, in_conn, queue));
            const auto popped = rt.wait(queue->pop_within(20s));
            if (popped.frame) got = popped.frame->size();
            if (why) {
                EXPECT_TRUE(dq::eventually([&] { return queue->end_reason().has_value() || got.has_value(); }));
                *why = queue->end_reason();
            }
        } else {
            const auto frame = rt.wait(sync::frame_read(in, sync::kFrameLimit, queue));
            if (frame) got = frame->size();
        }
        conn->close(0, "done");
        return got;
    }
    QuicSide& smaller() { return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end()) ? a : b; }
};

}  // namespace

TEST_F(DirectQuic, DialAndAcceptRunTheSessionAndEndDone) {
    a.plan.hold = b.plan.hold = true;
    listen(b);
    dial(a, b);
    ASSERT_TRUE(dq::eventually([&] { return a.named(b) && b.named(a); }));
    sync::direct_sessions_stop_all(b.tables);
    ASSERT_TRUE(dq::eventually([&] { return a.raised.load() == 1 && b.raised.load() == 1; }));
    EXPECT_EQ(a.entries(), 0u);
    EXPECT_EQ(b.entries(), 0u);
    // a's session ended on its own (the peer closed it): it is redialled later; b's was stopped.
    EXPECT_EQ(sync::direct_ended_recent(a.tables, sync::direct_unix_ms(), 600'000), (std::vector<std::string>{b.device}));
    EXPECT_TRUE(sync::direct_ended_recent(b.tables, sync::direct_unix_ms(), 600'000).empty());
    EXPECT_EQ(a.note(), std::nullopt);  // the stand-in ends cleanly at the end of the stream
    EXPECT_EQ(b.note(), std::nullopt);
}

TEST_F(DirectQuic, BothDiallingAtOnceKeepOneConnection) {
    a.plan.hold = b.plan.hold = true;
    listen(a);
    listen(b);
    dial(a, b);
    dial(b, a);
    // Either hello names the peer first; the tie-break's replacement can come after it.
    ASSERT_TRUE(dq::eventually([&] {
        quic::EndpointId da{}, db{};
        return a.named(b) && b.named(a) && a.kept(b.id, &da) && b.kept(a.id, &db) && da == smaller().id &&
               db == smaller().id;
    }));
    std::this_thread::sleep_for(300ms);  // and it stays so
    quic::EndpointId da{}, db{};
    const auto ka = a.kept(b.id, &da);
    const auto kb = b.kept(a.id, &db);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(da, smaller().id);
    EXPECT_EQ(db, smaller().id);
    EXPECT_FALSE(ka->closed());
    EXPECT_FALSE(kb->closed());
    EXPECT_TRUE(a.named(b) && b.named(a));
}

// x dials a over a cable that is then cut: to a, x went silent without a word, as a killed
// program does. x comes back with its key on a new endpoint (nothing else of the old one) and
// dials again. The tie-break alone keeps a connection from the same dialler until its idle time
// runs out; a sees that x no longer answers on it and takes the new one at once.
TEST_F(DirectQuic, ADeviceThatComesBackTakesThePlaceOfItsSilentConnectionAtOnce) {
    core::Key key{};
    core::random_bytes(key);
    a.plan.hold = true;
    listen(a);
    ovik::test::UdpCable cable(a.ep->port());
    auto& x1 = *more.emplace_back(std::make_unique<QuicSide>(loopback_endpoint(rt, 20s, {}, key), 'x'));
    x1.plan.hold = true;
    rt.spawn("test dial", sync::direct_dial(x1.ctx(rt), x1.ep, sync::PeerAddr{a.id, {loopback_at(cable.port())}}, a.device));
    ASSERT_TRUE(dq::eventually([&] { return a.named(x1) && x1.named(a); }));
    const auto silent = a.kept(x1.id);
    cable.cut();

    auto& x2 = *more.emplace_back(std::make_unique<QuicSide>(loopback_endpoint(rt, 20s, {}, key), 'x'));
    x2.plan.hold = true;
    dial(x2, a);
    // Well before the silent connection's 30 s of idle time.
    ASSERT_TRUE(dq::eventually([&] { return x2.named(a) && a.named(x2) && a.kept(x2.id) != silent; }, 20s));
    EXPECT_TRUE(dq::eventually([&] { return silent->closed(); }));
    EXPECT_EQ(a.entries(), 1u);
    EXPECT_FALSE(a.kept(x2.id)->closed());
}

TEST_F(DirectQuic, FramesOfTheLargestLengthPassAndOneMoreEndsTheLink) {
    struct Case {
        std::uint32_t length;
        std::size_t body;
        std::optional<std::size_t> frame;
    };
    const Case cases[] = {
        {static_cast<std::uint32_t>(sync::kFrameLimit), sync::kFrameLimit, sync::kFrameLimit},
        {static_cast<std::uint32_t>(sync::kFrameLimit + 1), 1000, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_across(c.length, c.body), c.frame) << c.length;
    // The link's reader, which takes the bytes straight from the packets, draws the same line.
    std::optional<std::string> why;
    for (const Case& c : cases)
        EXPECT_EQ(frame_across(c.length, c.body, true, &why), c.frame) << c.length;
    EXPECT_EQ(why, "the other device sent a frame of 67108865 bytes, over the limit of 67108864");
}

TEST_F(DirectQuic, StrangersGetNoByteAndLeaveNoTrace) {
    struct Case {
        const char* name;
        test::StrangerAct act;
    };
    const Case cases[] = {{"silence", test::StrangerAct::Silent},
                          {"junk", test::StrangerAct::Junk},
                          {"64 MiB prefix", test::StrangerAct::HugePrefix}};
    b.stream_limit = 1s;
    listen(b);
    int n = 0;
    for (const Case& c : cases) {
        test::StrangerVisit visit;
        visit.act = c.act;
        visit.source_ip = "127.0.0." + std::to_string(10 + n++);
        visit.watch = 3s;
        const test::StrangerSaw saw = rt.wait(test::quic_stranger_visit(rt, b.id, loopback_at(b.ep->port()), visit));
        EXPECT_TRUE(saw.connected) << c.name << ": " << saw.error;
        EXPECT_EQ(saw.received, 0u) << c.name;
        EXPECT_TRUE(saw.closed_by_peer) << c.name;
    }
    // Another protocol identifier: the handshake itself is refused.
    test::StrangerVisit h3;
    h3.alpn = "h3";
    h3.source_ip = "127.0.0.20";
    const test::StrangerSaw refused = rt.wait(test::quic_stranger_visit(rt, b.id, loopback_at(b.ep->port()), h3));
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.received, 0u);
    // A foreign group's hello, and half a length prefix that never goes on (the endpoint's
    // limit for unproven connections ends that one), each from an endpoint of its own.
    const core::Bytes writes[] = {dq::hello_frame(dq::group_keys_of('f'), std::string(32, 's')), {0x00, 0x00}};
    for (const core::Bytes& w : writes) {
        auto foreign = loopback_endpoint(rt);
        auto conn = rt.wait(foreign->connect(b.id, {loopback_at(b.ep->port())}, 5s));
        auto stream = rt.wait(conn->open_stream());
        rt.wait(stream->write_all(w));
        ASSERT_TRUE(dq::eventually([&] { return conn->closed(); }));
        EXPECT_TRUE(conn->close_info() && conn->close_info()->by_peer);
        rt.wait(foreign->close(500ms));
    }
    EXPECT_EQ(b.note(), "before");
    EXPECT_EQ(b.raised.load(), 0);
    EXPECT_EQ(b.entries(), 0u);
}

TEST_F(DirectQuic, ThirtyTwoStrangersAtOnceDoNotKeepAMemberOut) {
    a.plan.hold = b.plan.hold = true;
    listen(b);
    for (int i = 0; i < 32; ++i) {
        test::StrangerVisit visit;
        visit.source_ip = "127.0.1." + std::to_string(1 + i % 8);
        visit.watch = 4s;
        rt.spawn("test stranger", [](core::Runtime& r, quic::EndpointId id, quic::UdpAddr at,
                                     test::StrangerVisit v) -> core::Task<void> {
            auto visit_task = test::quic_stranger_visit(r, id, at, v);
            const test::StrangerSaw saw = co_await std::move(visit_task);
            EXPECT_EQ(saw.received, 0u);
        }(rt, b.id, loopback_at(b.ep->port()), visit));
    }
    std::this_thread::sleep_for(300ms);
    dial(a, b);
    ASSERT_TRUE(dq::eventually([&] { return a.named(b) && b.named(a); }, 10s));
    EXPECT_EQ(b.entries(), 1u);
    EXPECT_EQ(b.note(), std::nullopt);
}

TEST_F(DirectQuic, AMemberDiallingAmidStrangersFromItsOwnAddressIsAdmitted) {
    a.plan.hold = b.plan.hold = true;
    b_expects_a = true;
    // b counts the handshakes it accepts, and its reading of a's hello waits until six strangers
    // from a's own address have come in behind it, one after the other.
    auto handshakes = std::make_shared<std::atomic<int>>(0);
    auto hello_read = std::make_shared<std::atomic<bool>>(false);
    auto strangers_in = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = strangers_in->get_future().share();
    sync::DirectCtx ctx = b.ctx(rt);
    ctx.own_id = [inner = ctx.own_id, handshakes] {
        handshakes->fetch_add(1);
        return inner();
    };
    ctx.group_keys = [inner = ctx.group_keys, hello_read, go] {
        hello_read->store(true);
        go.wait_for(5s);
        return inner();
    };
    rt.spawn("test accept", sync::direct_accept_loop(ctx, b.ep));
    dial(a, b);
    ASSERT_TRUE(dq::eventually([&] { return hello_read->load(); }));
    std::vector<std::future<test::StrangerSaw>> saws;
    for (int i = 0; i < 6; ++i) {
        test::StrangerVisit visit;  // from 127.0.0.1, a's address
        visit.watch = 4s;
        auto saw = std::make_shared<std::promise<test::StrangerSaw>>();
        saws.push_back(saw->get_future());
        rt.spawn("test stranger", [](core::Runtime& r, quic::EndpointId id, quic::UdpAddr at, test::StrangerVisit v,
                                     std::shared_ptr<std::promise<test::StrangerSaw>> out) -> core::Task<void> {
            auto visit_task = test::quic_stranger_visit(r, id, at, v);
            out->set_value(co_await std::move(visit_task));
        }(rt, b.id, loopback_at(b.ep->port()), visit, saw));
        ASSERT_TRUE(dq::eventually([&] { return handshakes->load() == i + 2; }));
    }
    // The first strangers made room for the later ones; a kept its place.
    EXPECT_EQ(saws[0].wait_for(2s), std::future_status::ready);
    strangers_in->set_value();
    ASSERT_TRUE(dq::eventually([&] { return a.named(b) && b.named(a); }, 10s));
    EXPECT_EQ(b.entries(), 1u);
    EXPECT_EQ(b.note(), std::nullopt);
    for (auto& f : saws) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        const test::StrangerSaw saw = f.get();
        EXPECT_TRUE(saw.connected) << saw.error;
        EXPECT_EQ(saw.received, 0u);
        EXPECT_TRUE(saw.closed_by_peer);
    }
}

TEST_F(DirectQuic, ADialAnsweredByAnotherKeyFailsAndLeavesNoTrace) {
    listen(b);
    sync::PeerAddr wrong = b.addr();
    wrong.id = dq::endpoint_of(0x77);  // b answers there, with a key of its own
    rt.wait(sync::direct_dial(a.ctx(rt), a.ep, wrong, b.device));
    EXPECT_EQ(a.note(), "before");
    EXPECT_EQ(a.raised.load(), 0);
    EXPECT_EQ(a.entries(), 0u);
    EXPECT_EQ(b.entries(), 0u);
}
