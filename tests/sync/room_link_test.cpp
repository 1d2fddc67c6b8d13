// The room link over a room of the loopback fake relay: units cut across and packed into
// binary messages, the unit limit, the group restored, the end after the queued records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/sha256.hpp"
#include "fakes/relay.hpp"
#include "multiplayer/relay/relay_control.hpp"
#include "multiplayer/relay/relay_host_open.hpp"
#include "sync/room/room_link.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using multiplayer::RelayWs;
using Kind = sync::PeerLink::Received::Kind;

// Both room_of and the x-qel-room-key header use this value, so the joiner's room id and the
// accepting side's key belong to the same room.
const std::string kSecret(64, 'a');

// Hashes the secret's characters as they stand, not the bytes its hex digits would decode to, and
// keeps the first 32 hex characters of the 64. The binding test relies on that length.
std::string room_of(const std::string& secret) {
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}).substr(0, 32);
}

struct Ends {
    RelayWs joiner;    // the raw side the test writes on
    RelayWs accepted;  // the side a link is built on
};

// Builds one connected pair through the relay. The order matters: the room must be hosted before
// the join can find it, and the join must be made before a control message can name the connection
// to accept.
core::Task<Ends> open_room(std::string base) {
    auto host = multiplayer::relay_host_open(base + "/v1/host?kind=sync", kSecret, std::string("access-token"), 5s, 5s);
    auto hosted = co_await std::move(host);
    // A refusal would leave another alternative in the variant, so std::get throws here and the
    // test ends at the step that failed.
    auto opened = std::get<multiplayer::HostOpened>(std::move(hosted));
    auto join = RelayWs::connect(base + "/v1/join/" + room_of(kSecret) + "?c=dev", {{"authorization", "Bearer access-token"}}, 5s);
    auto joined = co_await std::move(join);
    auto joiner = std::get<RelayWs>(std::move(joined));
    // The control message on the host's socket carries the conn id, which becomes the last part of
    // the accept address below.
    auto next = multiplayer::relay_next_ctl(opened.ws, 5s);
    auto ctl = co_await std::move(next);
    auto accept = RelayWs::connect(base + "/v1/accept/" + room_of(kSecret) + "/" + ctl.value().conn, {{"x-qel-room-key", kSecret}}, 5s);
    auto taken = co_await std::move(accept);
    auto accepted = std::get<RelayWs>(std::move(taken));
    // The pair no longer needs the hosting socket once the connection is accepted: the tests go on
    // exchanging units over joiner and accepted.
    opened.ws.close_socket();
    joiner.bridge_mode(1 << 24);
    co_return Ends{std::move(joiner), std::move(accepted)};
}

// The messages are taken by value, so the buffers live in the coroutine's frame until the last
// write ends. Each write is awaited before the next starts, which keeps the message order. ws is
// only a reference and must outlive the task; run() sees to that by blocking.
core::Task<void> write_all(RelayWs& ws, std::vector<core::Bytes> messages) {  // NOLINT: awaited where made
    for (const auto& m : messages) {
        auto w = ws.write(boost::asio::buffer(m));
        co_await std::move(w);
    }
}

core::Task<sync::PeerLink::Received> receive_within(sync::PeerLink& link, std::chrono::milliseconds limit) {  // NOLINT: awaited where made
    auto r = link.receive_within(limit);
    co_return co_await std::move(r);
}

core::Task<void> send(sync::PeerLink& link, sync::SyncRecord record) {  // NOLINT: awaited where made
    auto s = link.send(std::move(record));
    co_await std::move(s);
}

// The group set here differs from any group a link is built with, so a test can tell whether the
// link put its own in its place.
sync::SyncRecord record(std::string device, std::size_t body) {
    sync::SyncRecord r;
    r.group = "sender-group";
    r.device = std::move(device);
    r.kind = "push";
    r.seq = 7;
    r.body = core::Bytes(body, 0x5a);
    return r;
}

// A unit is the frame's length in four bytes, highest byte first, and then the frame. The length
// does not count its own four bytes: a frame of 200'000 bytes starts with 00 03 0D 40.
core::Bytes unit_of(const core::Bytes& frame) {
    core::Bytes u{static_cast<std::uint8_t>(frame.size() >> 24), static_cast<std::uint8_t>(frame.size() >> 16),
                  static_cast<std::uint8_t>(frame.size() >> 8), static_cast<std::uint8_t>(frame.size())};
    u.insert(u.end(), frame.begin(), frame.end());
    return u;
}

// Only the length part of a unit, so a test can declare a size without sending that many bytes. 64
// << 20 gives 04 00 00 00.
core::Bytes prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

// Writes `count` copies of `unit`, one message each, counting those written.
core::Task<void> write_counted(std::shared_ptr<RelayWs> ws, core::Bytes unit, int count, std::shared_ptr<std::atomic<int>> written) {
    for (int i = 0; i < count; ++i) {
        auto w = ws->write(boost::asio::buffer(unit));
        // A failed write ends the task without counting, so the counter holds completed writes
        // only. It is atomic because the test thread reads it while the runtime is still writing.
        if (!co_await std::move(w)) co_return;
        ++*written;
    }
}

struct RoomLinkTest : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 1}};
    fakes::FakeRelay relay;
    // The runtime is shut down while the relay and the fixture's other members still exist,
    // because members are destroyed only after this body has run.
    ~RoomLinkTest() override { rt.shutdown(); }

    // Blocks the test thread until the coroutine has finished. This is what lets the helpers take
    // links and sockets by reference.
    template <class T>
    T run(core::Task<T> task) {
        return rt.wait(std::move(task));
    }
};

TEST_F(RoomLinkTest, UnitsWhateverTheMessageBoundaries) {
    Ends ends = run(open_room(relay.base()));
    auto link = sync::room_link_new(rt, std::move(ends.accepted), std::string(64, 'c'), room_of(kSecret));
    const core::Bytes small = unit_of(sync::record_frame(record("d1", 10), false));
    const core::Bytes big = unit_of(sync::record_frame(record("d2", 200'000), false));
    const core::Bytes other = unit_of(sync::record_frame(record("d3", 5), false));
    core::Bytes packed = small;
    packed.insert(packed.end(), other.begin(), other.end());
    // Two units in one message, then one unit in three messages.
    std::vector<core::Bytes> messages{packed, core::Bytes(big.begin(), big.begin() + 3),
                                      core::Bytes(big.begin() + 3, big.begin() + 100'000), core::Bytes(big.begin() + 100'000, big.end())};
    // The first piece of big holds three of its four length bytes, so the link has to keep a
    // partial length until the next message. The second cut falls inside the frame.
    run(write_all(ends.joiner, messages));
    // The order is that of the bytes sent, not of the device names: packed holds d1 and then d3,
    // and d2 follows in pieces.
    for (const auto& [device, size] : std::vector<std::pair<std::string, std::size_t>>{{"d1", 10}, {"d3", 5}, {"d2", 200'000}}) {
        auto got = run(receive_within(*link, 5000ms));
        ASSERT_EQ(got.kind, Kind::Record) << device;
        EXPECT_EQ(got.record.device, device);
        EXPECT_EQ(got.record.body.size(), size);
        EXPECT_EQ(got.record.group, std::string(64, 'c'));  // the link's own, not the sender's
    }
    const std::vector<std::uint8_t> binding = link->binding();
    // 46 is 13 bytes, a zero byte at index 13 and the 32 characters of the room id.
    ASSERT_EQ(binding.size(), 46u);
    EXPECT_EQ(binding[13], 0);
    EXPECT_EQ(std::string(binding.begin() + 14, binding.end()), room_of(kSecret));
}

TEST_F(RoomLinkTest, TheUnitLimit) {
    struct Case {
        std::uint32_t declared;
        Kind after;  // what a short wait then gives
    };
    // The limit is inclusive. A declared 67'108'864 bytes is accepted and the link waits for the
    // rest; one byte more ends the link from the length alone, before the body could have arrived.
    const std::vector<Case> cases{{64u << 20, Kind::NothingYet}, {(64u << 20) + 1, Kind::End}};
    for (const auto& c : cases) {
        Ends ends = run(open_room(relay.base()));
        auto link = sync::room_link_new(rt, std::move(ends.accepted), std::string(64, 'c'), room_of(kSecret));
        // Just 1000 bytes follow the length, so neither case can ever yield a whole record.
        run(write_all(ends.joiner, {prefix(c.declared), core::Bytes(1000, 1)}));
        auto got = run(receive_within(*link, 300ms));
        EXPECT_EQ(got.kind, c.after) << c.declared;
        ends.joiner.close_socket();
    }
}

TEST_F(RoomLinkTest, ASlowReaderHoldsTheSenderBack) {
    Ends ends = run(open_room(relay.base()));
    auto link = sync::room_link_new(rt, std::move(ends.accepted), std::string(64, 'c'), room_of(kSecret));
    // The writer runs as a spawned task, beside the test body. Shared ownership keeps the socket
    // and the counter alive for it even if an assertion leaves the test early.
    auto joiner = std::make_shared<RelayWs>(std::move(ends.joiner));
    auto written = std::make_shared<std::atomic<int>>(0);
    constexpr int kUnits = 160;  // of 1 MiB each: well beyond what the link and the sockets between keep
    rt.spawn("test writer", write_counted(joiner, unit_of(sync::record_frame(record("w", 1 << 20), false)), kUnits, written));
    std::this_thread::sleep_for(1000ms);
    // A link that read without bound would let all 160 writes finish within the second. Fewer show
    // that it stops reading when its records are not taken.
    EXPECT_LT(written->load(), kUnits);
    // Taking the records makes room again, so the held writer goes on and every unit still
    // arrives.
    for (int i = 0; i < kUnits; ++i) {
        auto got = run(receive_within(*link, 5000ms));
        ASSERT_EQ(got.kind, Kind::Record) << i;
    }
    EXPECT_EQ(written->load(), kUnits);
    joiner->close_socket();
}

TEST_F(RoomLinkTest, TwoLinksNothingYetTheEndAndAFrameThatDoesNotParse) {
    Ends ends = run(open_room(relay.base()));
    // Here both ends are links with different groups, so a record from b must come out of a under
    // a's group.
    auto a = sync::room_link_new(rt, std::move(ends.accepted), std::string(64, 'c'), room_of(kSecret));
    auto b = sync::room_link_new(rt, std::move(ends.joiner), std::string(64, 'd'), room_of(kSecret));
    EXPECT_EQ(run(receive_within(*a, 50ms)).kind, Kind::NothingYet);
    run(send(*b, record("b1", 70'000)));
    run(send(*b, record("b2", 3)));
    auto first = run(receive_within(*a, 5000ms));
    ASSERT_EQ(first.kind, Kind::Record);
    EXPECT_EQ(first.record.device, "b1");
    EXPECT_EQ(first.record.group, std::string(64, 'c'));
    // The other end goes: what was queued comes first, then the end; a send still succeeds.
    b.reset();
    auto second = run(receive_within(*a, 5000ms));
    ASSERT_EQ(second.kind, Kind::Record);
    EXPECT_EQ(second.record.device, "b2");
    EXPECT_EQ(run(receive_within(*a, 5000ms)).kind, Kind::End);
    EXPECT_NO_THROW(run(send(*a, record("a1", 1))));

    Ends more = run(open_room(relay.base()));
    auto c = sync::room_link_new(rt, std::move(more.accepted), std::string(64, 'c'), room_of(kSecret));
    // The length is right, 00 00 00 04, and only the frame inside is unreadable. The link can
    // therefore find where the next unit starts.
    run(write_all(more.joiner, {unit_of(core::Bytes{'j', 'u', 'n', 'k'})}));
    std::string failure;
    try {
        run(receive_within(*c, 5000ms));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // If nothing was thrown, failure is still empty and this comparison reports it.
    EXPECT_EQ(failure, "not a sync record");
    EXPECT_EQ(run(receive_within(*c, 50ms)).kind, Kind::NothingYet);  // the link lives on
}

}  // namespace
}  // namespace ovik::test
