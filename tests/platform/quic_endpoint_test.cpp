// The QUIC endpoint between two endpoints of one process on loopback.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "fakes/quic_stranger.hpp"
#include "support/udp_cable.hpp"

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"

namespace ovik::platform::quic {
namespace {

using namespace std::chrono_literals;

const std::string test_alpn = "qel-sync/1";

// Each call makes a new identity, since an endpoint's id follows from its secret (endpoint_id_of).
core::Key fresh_key() {
    core::Key k{};
    core::random_bytes(k);
    return k;
}

EndpointConfig loopback_config(std::string ip = "127.0.0.1") {
    EndpointConfig c;
    c.secret = fresh_key();
    c.alpn = test_alpn;
    c.v4 = UdpAddr(boost::asio::ip::make_address(ip), 0);
    return c;
}

UdpAddr addr_of(const Endpoint& e) { return UdpAddr(boost::asio::ip::make_address("127.0.0.1"), e.port()); }

// Two endpoints on one runtime. The runtime is declared first, so it is built before the endpoints
// that use it and destroyed after them.
struct Pair {
    core::Runtime rt;
    std::shared_ptr<Endpoint> a;
    std::shared_ptr<Endpoint> b;
    explicit Pair(EndpointConfig server = loopback_config())
        : a(endpoint_open(rt, loopback_config())), b(endpoint_open(rt, std::move(server))) {}
    // The endpoints are closed while the runtime still works, because the closing coroutines run
    // on it; shutting it down first would leave nothing to carry them out.
    ~Pair() {
        rt.wait(close_both(a, b));
        rt.shutdown();
    }
    // Static, with the pointers taken by value: the coroutine's frame holds both endpoints itself
    // and does not depend on the Pair.
    static core::Task<void> close_both(std::shared_ptr<Endpoint> x, std::shared_ptr<Endpoint> y) {
        co_await x->close(1s);
        co_await y->close(1s);
    }
};

// Both ends of one connection: dialled and dial_stream belong to the side that called connect,
// accepted and accept_stream to the other. Holding the struct keeps the four objects alive for the
// length of a test.
struct Linked {
    std::shared_ptr<Connection> dialled, accepted;
    std::shared_ptr<Stream> dial_stream, accept_stream;
};

// a dials b, opens the stream and writes `first`; b accepts the connection and the stream.
core::Task<Linked> link_up(std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, core::Bytes first,
                           std::optional<UdpAddr> via = std::nullopt) {
    Linked l;
    // `via` changes the address but not the id: a forwarder can stand between the two endpoints
    // while the handshake still has to prove b's key.
    auto dial = a->connect(b->id(), {via.value_or(addr_of(*b))}, 5s);
    l.dialled = co_await std::move(dial);
    auto open = l.dialled->open_stream();
    l.dial_stream = co_await std::move(open);
    // The write has to come before accept_stream: in QUIC the peer learns of a new stream from the
    // first frame sent on it, so an opened but unused stream would leave the accepting side
    // waiting until its limit.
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

    // The lambda captures nothing and gets Linked by value, so the coroutine's frame owns the
    // pointers it uses. It reads the "hi" that link_up already wrote, answers on the same stream,
    // and marks a read that ended early with "short " in front of the result.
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
    // A closed connection reaches a waiting reader as an exception whose text names the side, the
    // code and the reason. "no failure" would mean that the read returned as if the stream had
    // simply ended or brought data.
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
    // The same facts without a read: seen from b, the close came from the peer, and its code 0 was
    // given by the application, not by the transport.
    auto info = l.accepted->close_info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->by_peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "done");
    EXPECT_TRUE(l.accepted->closed());
}

// Polls `done` from the test's thread (the runtime's threads do the work) for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right when the system's time is changed. The deadline is
    // looked at after a failed check, so `done` is called at least once, even with a limit of
    // zero.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the peer still answers: yes on a live connection, at either end; no once the cable
// between them is cut (as when the peer is killed), nor on a closed connection.
TEST(QuicEndpoint, AnswersTellsALivePeerFromASilentOne) {
    Pair p;
    ovik::test::UdpCable cable(p.b->port());
    // a dials the cable's port, not b's, so the packets of this connection pass through the cable
    // and cutting it silences both directions at once.
    auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'h', 'i'}, UdpAddr(boost::asio::ip::make_address("127.0.0.1"), cable.port())));
    ASSERT_TRUE(l.accepted);
    EXPECT_TRUE(p.rt.wait(l.accepted->answers(5s)));
    EXPECT_TRUE(p.rt.wait(l.dialled->answers(5s)));
    cable.cut();
    // With the cable cut no answer can come, so each of these two calls waits out its 500 ms
    // before it says no.
    EXPECT_FALSE(p.rt.wait(l.accepted->answers(500ms)));
    EXPECT_FALSE(p.rt.wait(l.dialled->answers(500ms)));
    EXPECT_FALSE(l.accepted->closed());  // only its idle time would end it

    // The second connection goes to b directly, since the cable stays cut.
    auto direct = p.rt.wait(link_up(p.a, p.b, core::Bytes{'h', 'i'}));
    direct.dialled->close(0, "done");
    // The close has to travel to b first. Asking before it arrived would test a connection that b
    // still takes for open.
    ASSERT_TRUE(eventually([&] { return direct.accepted->closed(); }, 5s));
    EXPECT_FALSE(p.rt.wait(direct.accepted->answers(5s)));
}

// Test data whose value depends on the position. i * 31 alone would repeat after 251 bytes; the i
// / 4096 term moves it on by one for each 4 KiB, so data shifted by 251 bytes differs at the next
// such boundary. Byte 1 is 31, and byte 4096 is 222 where it would otherwise be 221.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + i / 4096) % 251); }

// The flag is raised after write_all has returned. It is shared, so it stays valid for the
// coroutine even if the test has left its scope by then.
core::Task<void> write_task(std::shared_ptr<Stream> s, core::Bytes data, std::shared_ptr<std::atomic<bool>> done) {
    auto w = s->write_all(std::move(data));
    co_await std::move(w);
    done->store(true);
}

TEST(QuicEndpoint, SixtyFourMebibytesAndOneArriveWholeThroughReadExact) {
    Pair p;
    auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'x'}));
    ASSERT_TRUE(l.accept_stream);
    const std::size_t size = (std::size_t{64} << 20) + 1;
    core::Bytes big(size);
    for (std::size_t i = 0; i < size; ++i) big[i] = pattern_byte(i);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The writer has to run beside the reader: the amount is far beyond the stream's window, so
    // write_all cannot finish until the other end reads.
    p.rt.spawn("test writer", write_task(l.dial_stream, std::move(big), done));
    auto read_all = [](std::shared_ptr<Stream> s, std::size_t n) -> core::Task<std::string> {
        // link_up's 'x' stands in front of the pattern, so it is taken off first and index 0 of
        // the pattern lines up with index 0 of `got`.
        std::vector<std::uint8_t> first(1);
        auto r0 = s->read_exact(first);
        if (!co_await std::move(r0) || first[0] != 'x') co_return "the first byte is wrong";
        std::vector<std::uint8_t> got(n);
        auto r = s->read_exact(got);
        if (!co_await std::move(r)) co_return "the stream ended early";
        for (std::size_t i = 0; i < n; ++i)
            if (got[i] != pattern_byte(i)) co_return "byte " + std::to_string(i) + " differs";
        co_return "";
    };
    EXPECT_EQ(p.rt.wait(read_all(l.accept_stream, size)), "");
    // The reader can have the last byte before the writer's coroutine has resumed, hence a wait in
    // place of a plain check.
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
}

// A path between a and b on loopback that carries datagrams up to `limit` bytes and drops
// larger ones, as a link with a smaller MTU does; it notes the largest it carried.
struct NarrowPath {
    NarrowPath(core::Runtime& rt, UdpAddr to_b, std::size_t limit)
        : strand(rt.make_strand()), front(strand, UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0)),
          back(strand, UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0)), to_b(to_b), limit(limit) {}
    // Both forwarding loops run on this strand, so to_a and the two sockets need no lock. The
    // largest size is atomic because the test's thread reads it.
    core::IoStrand strand;
    boost::asio::ip::udp::socket front, back;  // facing a, facing b
    UdpAddr to_b;
    // Learned from the datagrams that a sends; until the first one has come, whatever arrives from
    // b is dropped for want of a destination.
    std::optional<UdpAddr> to_a;
    std::size_t limit;
    std::atomic<std::size_t> largest{0};
};

core::Task<void> narrow_forward(std::shared_ptr<NarrowPath> p, bool from_a) {
    // Large enough for any UDP datagram, so a size is measured before the limit is applied and
    // never cut by the buffer.
    std::vector<std::uint8_t> buf(65536);
    UdpAddr from;
    auto& in = from_a ? p->front : p->back;
    auto& out = from_a ? p->back : p->front;
    for (;;) {
        // as_tuple turns an error into a value. Closing the sockets at the end of a case makes
        // this receive report one, and the loop returns.
        auto [ec, n] = co_await in.async_receive_from(boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        if (from_a) p->to_a = from;
        // A datagram that is too large vanishes without notice, so the sender has to conclude from
        // the missing acknowledgement that the size does not fit.
        if (n > p->limit || (!from_a && !p->to_a)) continue;
        if (n > p->largest.load()) p->largest.store(n);
        const UdpAddr to = from_a ? p->to_b : *p->to_a;
        auto [sec, sent] = co_await out.async_send_to(boost::asio::buffer(buf.data(), n), to, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)sec;
        (void)sent;
    }
}

// Path MTU discovery takes datagrams past 1200 bytes where the path carries them (loopback's
// MTU is 64 KiB) and stays within the path's limit where it does not, without losing a byte.
TEST(QuicEndpoint, DatagramsGrowToWhatThePathCarries) {
    struct Case {
        std::size_t limit;
        std::size_t largest_at_least, largest_at_most;
    };
    // With a limit of 1452 the path never notes more than that, since larger datagrams are dropped
    // before they are counted; the real proof there is that the data arrives whole. With 65535 the
    // path holds nothing back, so the upper bound of 8952 tests the endpoint's own ceiling, and at
    // least 4096 shows that it did grow.
    const Case cases[] = {{1500 - 48, 1200, 1500 - 48}, {65535, 4096, 9000 - 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Pair p;
        auto path = std::make_shared<NarrowPath>(p.rt, addr_of(*p.b), c.limit);
        p.rt.spawn_on(path->strand, "test path to b", narrow_forward(path, true));
        p.rt.spawn_on(path->strand, "test path to a", narrow_forward(path, false));
        // a is told the port of the side facing it, and the forwarder passes the packets on to b's
        // real address.
        const UdpAddr via(boost::asio::ip::make_address("127.0.0.1"), path->front.local_endpoint().port());
        auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'x'}, via));
        ASSERT_TRUE(l.accept_stream);
        const std::size_t size = std::size_t{8} << 20;
        core::Bytes big(size);
        for (std::size_t i = 0; i < size; ++i) big[i] = pattern_byte(i);
        auto done = std::make_shared<std::atomic<bool>>(false);
        p.rt.spawn("test writer", write_task(l.dial_stream, std::move(big), done));
        auto read_all = [](std::shared_ptr<Stream> s, std::size_t n) -> core::Task<std::string> {
            // One byte more than the pattern: got[0] is the 'x' from link_up, so pattern byte i is
            // found at got[i + 1].
            std::vector<std::uint8_t> got(n + 1);
            auto r = s->read_exact(got);
            if (!co_await std::move(r)) co_return "the stream ended early";
            for (std::size_t i = 0; i < n; ++i)
                if (got[i + 1] != pattern_byte(i)) co_return "byte " + std::to_string(i) + " differs";
            co_return "";
        };
        EXPECT_EQ(p.rt.wait(read_all(l.accept_stream, size)), "");
        EXPECT_GE(path->largest.load(), c.largest_at_least);
        EXPECT_LE(path->largest.load(), c.largest_at_most);
        // The sockets are in use on the strand, so they are closed there too. The captured pointer
        // keeps the path alive until this has run.
        boost::asio::post(path->strand, [path] {
            boost::system::error_code ec;
            path->front.close(ec);
            path->back.close(ec);
        });
    }
}

// Takes up to `limit` bytes in all and checks each against the pattern, from `from` on.
class PatternTaker : public StreamTaker {
public:
    PatternTaker(std::size_t from, std::size_t limit) : at_(from), left_(limit) {}
    // What is still wanted. At 0 the taker is finished and read_taking returns; a limit of 0
    // therefore takes nothing at all.
    std::size_t want() override { return left_; }
    void take(std::span<const std::uint8_t> bytes) override {
        // The position moves on for each byte, right or wrong, so the failing index is at_ - 1.
        // The test of wrong_ keeps the first mismatch and ignores later ones.
        for (const std::uint8_t b : bytes)
            if (b != pattern_byte(at_++) && !wrong_) wrong_ = at_ - 1;
        // Relies on being given no more than want() asked for: the counter is unsigned and would
        // wrap round below zero.
        left_ -= bytes.size();
    }
    std::size_t at() const { return at_; }
    std::optional<std::size_t> wrong() const { return wrong_; }

private:
    std::size_t at_, left_;
    std::optional<std::size_t> wrong_;
};

// Writes 8 MiB of the pattern in pieces of 64 KiB, each returning with at most `ahead` bytes
// left for the stack.
core::Task<void> pattern_writer(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<std::size_t>> written,
                               std::size_t ahead) {
    // 128 pieces of 65536 bytes make the 8 MiB, and the index runs on across them: piece 1 starts
    // with pattern byte 65536.
    for (std::size_t i = 0; i < 128; ++i) {
        core::Bytes piece(64 * 1024);
        for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = pattern_byte(i * piece.size() + k);
        auto w = s->write_ahead(std::move(piece), ahead);
        co_await std::move(w);
        // Counted once write_ahead has returned, so the number includes bytes that still wait for
        // the stack or lie unread at the other end. That is the number the window test measures.
        written->fetch_add(64 * 1024);
    }
}

TEST(QuicEndpoint, AReaderThatStopsHoldsTheWriterAtTheWindow) {
    // The stream's window is 1 MiB: a writer gets that far past what the reader took, and what
    // it may leave waiting, and no further. The reader is a taker that takes `first` bytes and
    // then no more; a window whose bytes were taken quickly may have been doubled once or twice.
    // Writes that return while bytes are ahead of the stack take no hop to its strand: they
    // arrive in order all the same.
    struct Case {
        std::size_t ahead;
        std::size_t first;
        std::size_t held_at_least, held_at_most;
    };
    constexpr std::size_t mib = std::size_t{1} << 20;
    // The upper bounds are what was taken, plus the window, plus what may wait. With nothing taken
    // the window is 1 MiB: 1 MiB held, or 2 with 1 MiB ahead. After 1 MiB was taken the window may
    // have doubled twice to 4 MiB: 1 + 4 = 5, or 6 with 1 ahead. The lower bounds lie half a MiB
    // under the sum with an undoubled window, as in 1 + 1 - 0.5 = 1.5.
    const Case cases[] = {{0, 0, mib / 2, mib},
                          {mib, 0, 3 * mib / 2, 2 * mib},
                          {0, mib, 3 * mib / 2, 5 * mib},
                          {mib, mib, 5 * mib / 2, 6 * mib}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ahead << " ahead, " << c.first << " taken");
        Pair p;
        auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'x'}));
        ASSERT_TRUE(l.accept_stream);
        std::vector<std::uint8_t> x(1);
        // Takes link_up's byte off the stream, so the takers start at pattern byte 0.
        ASSERT_TRUE(p.rt.wait(l.accept_stream->read_exact(x)));
        auto written = std::make_shared<std::atomic<std::size_t>>(0);
        p.rt.spawn("test writer", pattern_writer(l.dial_stream, written, c.ahead));
        auto first = std::make_shared<PatternTaker>(0, c.first);
        EXPECT_TRUE(p.rt.wait(l.accept_stream->read_taking(first)));
        EXPECT_EQ(first->at(), c.first);
        // Held: the writer has stopped short of the whole, however slowly it got there.
        std::size_t held = 0;
        // An unchanged count over 300 ms is not enough by itself, as a writer that has barely
        // started looks the same; it must also have reached the lower bound.
        EXPECT_TRUE(eventually([&] {
            const std::size_t before = written->load();
            std::this_thread::sleep_for(300ms);
            held = written->load();
            return held == before && held >= c.held_at_least;
        }, 10s)) << held;
        EXPECT_LE(held, c.held_at_most);
        // The rest, partly from what waited in the stream and partly as it comes.
        auto rest = std::make_shared<PatternTaker>(first->at(), 8 * mib - c.first);
        EXPECT_TRUE(p.rt.wait(l.accept_stream->read_taking(rest)));
        // The position is absolute because this taker started where the first one stopped, so 8
        // MiB here means that both together saw the whole.
        EXPECT_EQ(rest->at(), 8 * mib);
        EXPECT_EQ(first->wrong(), std::nullopt);
        EXPECT_EQ(rest->wrong(), std::nullopt);
        EXPECT_TRUE(eventually([&] { return written->load() == 8 * mib; }, 5s));
    }
}

// Turns the outcome of a dial into text that a test can compare. Handlers are tried in order, so
// the one for the time limit stands first and can mark its text with "timeout: ", which tells
// silence from a refusal.
core::Task<std::string> dial_failure(std::shared_ptr<Endpoint> from, EndpointId id, UdpAddr to) {
    try {
        auto dial = from->connect(id, {to}, 3s);
        auto c = co_await std::move(dial);
        co_return "connected";
    } catch (const ConnectTimeout& e) {
        co_return std::string("timeout: ") + e.what();
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

TEST(QuicEndpoint, ADialThatGetsNoAnswerEndsAtItsLimit) {
    Pair p;
    boost::asio::io_context io;
    // Bound but never read: the system accepts the datagrams for this port, so the dialler meets
    // silence and not an error about an unreachable port.
    boost::asio::ip::udp::socket silent(io, UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto started = std::chrono::steady_clock::now();
    auto dial = [](std::shared_ptr<Endpoint> from, UdpAddr to) -> core::Task<std::string> {
        try {
            auto d = from->connect(endpoint_id_of(fresh_key()), {to}, 300ms);
            co_await std::move(d);
            co_return "connected";
        } catch (const ConnectTimeout& e) {
            co_return std::string("timeout: ") + e.what();
        } catch (const std::exception& e) {
            co_return e.what();
        }
    };
    EXPECT_EQ(p.rt.wait(dial(p.a, silent.local_endpoint())), "timeout: no answer");
    // The dial's limit is 300 ms; the wide margin leaves room for a slow machine while still
    // catching a dial that runs on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(QuicEndpoint, NoStreamWithinTheLimitGivesNothing) {
    Pair p;
    // Dials and accepts without opening a stream. accept_stream then has to give an empty pointer
    // after its 200 ms, and the connection itself has to survive that.
    auto dial_only = [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b) -> core::Task<bool> {
        auto d = a->connect(b->id(), {addr_of(*b)}, 3s);
        auto c = co_await std::move(d);
        auto acc = b->accept();
        auto in = co_await std::move(acc);
        auto s = in->accept_stream(200ms);
        bool none = !(co_await std::move(s));
        co_return none && !c->closed();
    };
    EXPECT_TRUE(p.rt.wait(dial_only(p.a, p.b)));
}

TEST(QuicEndpoint, TheOptionalIpv6SocketTakesDialsOnThePortOfTheIpv4One) {
    {
        boost::asio::io_context io;
        boost::system::error_code ec;
        // Opening and binding report into the same error code, so a machine without IPv6 and one
        // without ::1 both skip the test. The block's end closes this socket before the endpoints
        // are opened.
        boost::asio::ip::udp::socket probe(io);
        probe.open(boost::asio::ip::udp::v6(), ec);
        if (!ec) probe.bind(UdpAddr(boost::asio::ip::make_address("::1"), 0), ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto server = loopback_config();
    server.v6 = UdpAddr(boost::asio::ip::make_address("::1"), 0);
    Pair p(server);
    // Its own IPv6 socket is what lets the client dial ::1; the endpoints from loopback_config
    // have an IPv4 one alone.
    auto client6 = loopback_config();
    client6.v6 = UdpAddr(boost::asio::ip::make_address("::1"), 0);
    auto c = endpoint_open(p.rt, client6);
    auto dial6 = [](std::shared_ptr<Endpoint> from, std::shared_ptr<Endpoint> to) -> core::Task<std::string> {
        // port() gives one number for both families: the server asked for port 0 on IPv6 too, yet
        // is dialled there on its IPv4 port.
        auto d = from->connect(to->id(), {UdpAddr(boost::asio::ip::make_address("::1"), to->port())}, 3s);
        auto conn = co_await std::move(d);
        co_return conn->remote_addr().address().to_string();
    };
    EXPECT_EQ(p.rt.wait(dial6(c, p.b)), "::1");
    // This endpoint is not part of the Pair, whose destructor closes just a and b, so it is closed
    // here while the runtime still runs.
    p.rt.wait(c->close(100ms));
}

TEST(QuicEndpoint, PacketsOfNoKnownConnectionGetTheStandardAnswersOrNone) {
    Pair p;
    struct Case {
        const char* what;
        // Laid over the start of a random datagram of `size` bytes; what follows it is arbitrary.
        std::vector<std::uint8_t> head;
        std::size_t size;
        int answer;  // 0: none; 1: version negotiation; 2: stateless reset
    };
    std::vector<std::uint8_t> unknown_version{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
    const Case cases[] = {
        {"an unknown version, full-sized", unknown_version, 1200, 1},
        {"an unknown version, too small to answer", unknown_version, 400, 0},
        {"a short header of no connection", {0x40}, 100, 2},
        {"a short header too short to answer smaller", {0x40}, 30, 0},
        {"a few bytes", {0x00}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new socket for each case, so a late answer to one case cannot be read as the answer to
        // the next.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Without a limit recv would block for good in the cases that expect no answer. After 300
        // ms it returns -1, which those cases take as silence.
        timeval tv{0, 300'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::uint8_t> d(c.size);
        core::random_bytes(d);
        std::copy(c.head.begin(), c.head.end(), d.begin());
        UdpAddr to = addr_of(*p.b);
        ::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
        std::vector<std::uint8_t> reply(2048);
        ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        ::close(fd);
        if (c.answer == 0) {
            EXPECT_LT(n, 0);
        } else if (c.answer == 1) {
            // The shortest form of this answer: a first byte, four of version, two id lengths and
            // one version of four bytes make 11. The checks below read within that.
            ASSERT_GE(n, 11);
            // Version 0, then the connection ids swapped, then the versions we speak: 1.
            EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);
            std::vector<std::uint8_t> tail(reply.begin() + n - 4, reply.begin() + n);
            EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 1}));
        } else {
            // A stateless reset has to be smaller than the packet that caused it, so that two
            // endpoints without state cannot go on answering each other. Its top bits 01 make it
            // look like an ordinary short-header packet.
            ASSERT_GT(n, 20);
            EXPECT_LT(static_cast<std::size_t>(n), c.size);
            EXPECT_EQ(reply[0] & 0xc0, 0x40);
        }
    }
}

// Counts the connections an endpoint hands out until it closes.
core::Task<void> count_accepts(std::shared_ptr<Endpoint> ep, std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
        auto acc = ep->accept();
        auto c = co_await std::move(acc);
        // An empty pointer from accept means that the endpoint has closed; returning here lets the
        // coroutine end with the Pair.
        if (!c) co_return;
        n->fetch_add(1);
    }
}

TEST(QuicEndpoint, ADialRefusesAPeerThatDoesNotHoldTheDialledKey) {
    Pair p;
    auto accepted = std::make_shared<std::atomic<int>>(0);
    p.rt.spawn("test accepts", count_accepts(p.b, accepted));
    // The address is b's but the id belongs to a key that nobody here holds, so the dial reaches a
    // live endpoint and fails on the identity alone.
    EndpointId other = endpoint_id_of(fresh_key());
    EXPECT_EQ(p.rt.wait(dial_failure(p.a, other, addr_of(*p.b))),
              "the handshake failed: the other side's key is not the one dialled");
    // Nothing can be waited for when nothing should happen, so b gets 200 ms in which a wrongly
    // accepted connection would be counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(accepted->load(), 0);
}

TEST(QuicEndpoint, AnotherProtocolIdentifierIsRefusedOnBothSides) {
    // "qel-sync/10" begins with the whole of the right identifier, so a comparison by prefix would
    // let it in.
    for (std::string alpn : {"h3", "qel-sync/2", "qel-sync/10"}) {
        SCOPED_TRACE(alpn);
        Pair p;
        auto accepted = std::make_shared<std::atomic<int>>(0);
        p.rt.spawn("test accepts", count_accepts(p.b, accepted));
        test::StrangerVisit visit;
        visit.alpn = alpn;
        // The stranger is given b's true id and address, which leaves the protocol identifier as
        // the reason for the refusal.
        auto saw = p.rt.wait(test::quic_stranger_visit(p.rt, p.b->id(), addr_of(*p.b), visit));
        EXPECT_FALSE(saw.connected);
        EXPECT_NE(saw.error.find("refused the handshake"), std::string::npos) << saw.error;
        EXPECT_EQ(accepted->load(), 0);
    }
}

TEST(QuicEndpoint, JunkDatagramsChangeNothing) {
    Pair p;
    auto l = p.rt.wait(link_up(p.a, p.b, core::Bytes{'1'}));
    ASSERT_TRUE(l.accept_stream);
    boost::asio::io_context io;
    // A socket of its own, so the junk comes from an address that belongs to neither end of the
    // connection.
    boost::asio::ip::udp::socket junk(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    struct Case {
        std::uint8_t first;
        std::size_t size;
    };
    // Short and long headers, tiny and full-sized, an unknown version's first byte.
    for (Case c : {Case{0x00, 1}, Case{0x40, 30}, Case{0x40, 200}, Case{0xc0, 1200}, Case{0xc3, 1400},
                   Case{0xff, 7}, Case{0x80, 1200}}) {
        core::Bytes d(c.size);
        // The bytes are random, and the first is then set, because it decides what kind of header
        // the receiver sees. Twenty copies of each of the seven datagrams make 140 in all.
        core::random_bytes(d);
        d[0] = c.first;
        for (int i = 0; i < 20; ++i) junk.send_to(boost::asio::buffer(d), addr_of(*p.b));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(l.accepted->closed());
    // link_up's '1' is still unread, so after writing '2' the reader must get both in order:
    // nothing was lost or slipped in between.
    auto echo = [](Linked l) -> core::Task<bool> {
        auto w = l.dial_stream->write_all(core::Bytes{'2'});
        co_await std::move(w);
        std::vector<std::uint8_t> two(2);
        auto r = l.accept_stream->read_exact(two);
        co_return co_await std::move(r) && two[0] == '1' && two[1] == '2';
    };
    EXPECT_TRUE(p.rt.wait(echo(l)));
    // and a new dial still works
    auto second = p.rt.wait(link_up(p.a, p.b, core::Bytes{'3'}));
    EXPECT_TRUE(second.accept_stream);
}

// Keeps every accepted connection (and so keeps it open) until the endpoint closes.
core::Task<void> keep_accepts(std::shared_ptr<Endpoint> ep, std::shared_ptr<std::vector<std::shared_ptr<Connection>>> kept,
                              std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
        auto acc = ep->accept();
        auto c = co_await std::move(acc);
        if (!c) co_return;
        // Stored before the count is raised: a test that has seen the count reach n may then use
        // the first n entries, though it runs on another thread.
        kept->push_back(c);
        n->fetch_add(1);
    }
}

// Lets a failed dial's exception through to the caller, unlike dial_failure; the tests below
// expect these dials to succeed.
core::Task<std::shared_ptr<Connection>> dial(std::shared_ptr<Endpoint> from, EndpointId id, UdpAddr to) {
    auto d = from->connect(id, {to}, 3s);
    co_return co_await std::move(d);
}

TEST(QuicStrangers, TheOldestUnadmittedConnectionMakesRoomForANewOne) {
    struct Case {
        const char* what;
        int dials;
        bool one_source;
    };
    for (Case c : {Case{"17 from 17 sources, 16 held at once", 17, false},
                   Case{"5 from one source, 4 held at once", 5, true}}) {
        SCOPED_TRACE(c.what);
        Pair p;
        auto kept = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
        auto accepted = std::make_shared<std::atomic<int>>(0);
        p.rt.spawn("test accepts", keep_accepts(p.b, kept, accepted));
        std::vector<std::shared_ptr<Endpoint>> clients;
        std::vector<std::shared_ptr<Connection>> conns;
        for (int i = 0; i < c.dials; ++i) {
            std::string ip = c.one_source ? "127.0.0.2" : "127.0.0." + std::to_string(2 + i);
            clients.push_back(endpoint_open(p.rt, loopback_config(ip)));
            conns.push_back(p.rt.wait(dial(clients.back(), p.b->id(), addr_of(*p.b))));
            // The next dial waits until b has handed this one out. That makes the order of age
            // certain: conns[i] and (*kept)[i] are the two ends of the same connection, and index
            // 0 is the oldest.
            ASSERT_TRUE(eventually([&] { return accepted->load() == i + 1; }, 2s));
        }
        // Only the first one was pushed out.
        EXPECT_TRUE(eventually([&] { return conns[0]->closed(); }, 2s));
        for (int i = 1; i < c.dials; ++i) EXPECT_FALSE(conns[static_cast<std::size_t>(i)]->closed()) << i;
        EXPECT_TRUE(eventually([&] { return (*kept)[0]->closed(); }, 2s));
        // These clients run on the Pair's runtime but are not closed by its destructor, so they
        // are closed before it goes.
        for (auto& e : clients) p.rt.wait(e->close(100ms));
    }
}

TEST(QuicStrangers, AnExpectedPeerKeepsItsPlaceWhileStrangersFromItsAddressPushOutEachOther) {
    auto member_config = loopback_config("127.0.0.2");
    const EndpointId member_id = endpoint_id_of(member_config.secret);
    auto server = loopback_config();
    // The id is captured by value because the endpoint keeps the function and calls it on later
    // handshakes.
    server.expected_peer = [member_id](const EndpointId& id) { return id == member_id; };
    Pair p(server);
    auto kept = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    p.rt.spawn("test accepts", keep_accepts(p.b, kept, accepted));
    auto member = endpoint_open(p.rt, member_config);
    // The expected peer comes first and so is the oldest connection of all: if age alone decided,
    // it would be the first to go.
    auto member_conn = p.rt.wait(dial(member, p.b->id(), addr_of(*p.b)));
    ASSERT_TRUE(eventually([&] { return accepted->load() == 1; }, 2s));
    // Six strangers from the member's address, none admitted: four fit beside it, each new one
    // past that pushes out the oldest stranger.
    std::vector<std::shared_ptr<Endpoint>> clients;
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(endpoint_open(p.rt, loopback_config("127.0.0.2")));
        conns.push_back(p.rt.wait(dial(clients.back(), p.b->id(), addr_of(*p.b))));
        // The member is the first accepted connection, so stranger i is number i + 2.
        ASSERT_TRUE(eventually([&] { return accepted->load() == i + 2; }, 2s));
    }
    // Six strangers with room for four: the fifth pushes out stranger 0 and the sixth stranger 1,
    // while 2 to 5 stay.
    EXPECT_TRUE(eventually([&] { return conns[0]->closed() && conns[1]->closed(); }, 2s));
    for (std::size_t i = 2; i < conns.size(); ++i) EXPECT_FALSE(conns[i]->closed()) << i;
    EXPECT_FALSE(member_conn->closed());
    EXPECT_FALSE((*kept)[0]->closed());
    for (auto& e : clients) p.rt.wait(e->close(100ms));
    p.rt.wait(member->close(100ms));
}

TEST(QuicStrangers, AnUnadmittedConnectionEndsAtTheLimitAnAdmittedOneStays) {
    auto server = loopback_config();
    server.pending_limit = 2s;
    Pair p(server);
    auto kept = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    p.rt.spawn("test accepts", keep_accepts(p.b, kept, accepted));
    auto other = endpoint_open(p.rt, loopback_config());
    // Admitted well inside its limit, however slow the machine; the other dials after it, so
    // once that one has been ended, the first's limit has passed too.
    auto stays = p.rt.wait(dial(p.a, p.b->id(), addr_of(*p.b)));
    ASSERT_TRUE(eventually([&] { return accepted->load() == 1; }, 2s));
    (*kept)[0]->admit();
    auto goes = p.rt.wait(dial(other, p.b->id(), addr_of(*p.b)));
    ASSERT_TRUE(eventually([&] { return accepted->load() == 2; }, 2s));
    // The wait is three times the pending limit, so a slow machine does not fail the test.
    EXPECT_TRUE(eventually([&] { return goes->closed(); }, 6s));
    // Time for a late end of the admitted connection to show before it is checked to be open at
    // both ends.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(stays->closed());
    EXPECT_FALSE((*kept)[0]->closed());
    p.rt.wait(other->close(100ms));
}

TEST(QuicStrangers, NoApplicationByteReachesAStranger) {
    auto server = loopback_config();
    server.pending_limit = 500ms;
    Pair p(server);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto kept = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    p.rt.spawn("test accepts", keep_accepts(p.b, kept, accepted));
    for (auto act : {test::StrangerAct::Silent, test::StrangerAct::Junk, test::StrangerAct::HugePrefix,
                     test::StrangerAct::Bytes}) {
        SCOPED_TRACE(static_cast<int>(act));
        test::StrangerVisit visit;
        visit.act = act;
        visit.bytes = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
        // Watches well past the 500 ms after which b ends an unadmitted connection, so the visit
        // sees that close itself.
        visit.watch = 2s;
        auto saw = p.rt.wait(test::quic_stranger_visit(p.rt, p.b->id(), addr_of(*p.b), visit));
        // The handshake succeeds, since the stranger speaks the right protocol. What counts is
        // that it then gets no byte from the application and that b is the side that closes.
        EXPECT_TRUE(saw.connected) << saw.error;
        EXPECT_EQ(saw.received, 0u);
        EXPECT_TRUE(saw.closed_by_peer);
    }
}

// An outside program run for a test, killed when the test is done with it.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        // posix_spawn wants an array of pointers that ends with a null. They point into `args`,
        // which lives until the constructor returns, and by then the child has its own copy.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The search along PATH applies to a bare name; a name with a slash is used as it is. A
        // failure leaves pid_ at -1, which started() reports and the destructor skips.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        // A child that was already waited for is left alone, because the system may have given its
        // pid to another process. Otherwise the wait after the kill removes the zombie.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool exited_within(std::chrono::milliseconds limit) {
        // The assignment inside the condition remembers that the child was collected, which the
        // destructor relies on. WNOHANG keeps each poll from blocking past the limit.
        return eventually([&] { return exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// An outside tool by name: Debian puts the QUIC server in sbin, which a user's PATH may lack.
std::string outside_tool(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    // Found in neither folder: the bare name leaves the search along PATH to posix_spawnp.
    return name;
}

// An Ed25519 key and self-signed certificate in PEM files, for the outside programs.
struct PemPair {
    // The process id in the name keeps test programs that run at the same time apart. The folder
    // is declared before the two paths because their initialisers use it.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quic-pem-" + std::to_string(getpid()));
    std::string key = (dir / "key.pem").string();
    std::string cert = (dir / "cert.pem").string();
    PemPair() {
        std::filesystem::create_directories(dir);
        std::string cmd = "openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=outsider -keyout " + key +
                          " -out " + cert + " >/dev/null 2>&1";
        // False when openssl is missing or fails, as the shell then returns something other than
        // 0; the tests stop there rather than run without a key.
        ok = std::system(cmd.c_str()) == 0;
    }
    ~PemPair() { std::filesystem::remove_all(dir); }
    bool ok = false;
};

TEST(QuicOutsiders, AnHttp3ClientIsRefusedWithOrWithoutACertificate) {
    PemPair pem;
    ASSERT_TRUE(pem.ok);
    Pair p;
    auto accepted = std::make_shared<std::atomic<int>>(0);
    p.rt.spawn("test accepts", count_accepts(p.b, accepted));
    std::string port = std::to_string(p.b->port());
    // One round without a client certificate and one with the self-signed one, so neither a
    // missing key nor an unfamiliar one gets a connection as far as accept.
    for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--key=" + pem.key, "--cert=" + pem.cert}}) {
        // Its own idle limit is far off: an exit within the wait below is our refusal.
        std::vector<std::string> args{outside_tool("gtlsclient"), "-q", "--timeout=30s", "--exit-on-all-streams-close"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"127.0.0.1", port, "https://127.0.0.1/"});
        Child client(args);
        ASSERT_TRUE(client.started());
        EXPECT_TRUE(client.exited_within(5s));
        EXPECT_EQ(accepted->load(), 0);
    }
}

TEST(QuicOutsiders, ADialToAnOutsideServerFails) {
    PemPair pem;
    ASSERT_TRUE(pem.ok);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
    // The system picks a free port for the probe socket, which is then closed so that the outside
    // server can bind the same number.
    std::uint16_t port = probe.local_endpoint().port();
    probe.close();
    Child server({outside_tool("gtlsserver"), "-q", "127.0.0.1", std::to_string(port), pem.key, pem.cert});
    ASSERT_TRUE(server.started());
    Pair p;
    UdpAddr at(boost::asio::ip::make_address("127.0.0.1"), port);
    std::string got;
    // The outside server may take a moment to bind.
    for (int i = 0; i < 20; ++i) {
        got = p.rt.wait(dial_failure(p.a, endpoint_id_of(fresh_key()), at));
        // rfind with position 0 tests for a prefix. A timeout matches neither prefix and is tried
        // again, as the server may not be listening yet; a refusal of either kind is the answer
        // sought and ends the loop.
        if (got.rfind("the handshake failed", 0) == 0 || got.rfind("the other side", 0) == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    // Its certificate's key is not the dialled one, nor does it speak our protocol.
    EXPECT_TRUE(got.rfind("the handshake failed", 0) == 0 || got.rfind("the other side refused the handshake", 0) == 0)
        << got;
}

}  // namespace
}  // namespace ovik::platform::quic
