// The direct sessions over an in-memory endpoint: the tie-break, the link's frames and their
// bounds, dial and accept, and incoming connections that never prove a group's hello.
#include <gtest/gtest.h>

#include <thread>

#include "direct_fake_quic.hpp"
#include "direct_fixture.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_link.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/direct/direct_table.hpp"
#include "sync/records/sync_record.hpp"

using namespace ovik;
namespace dq = ovik::test::dq;
using platform::quic::EndpointId;
using dq::endpoint_of;
using dq::eventually;
using dq::group_keys_of;

namespace {

// The wire belongs to this connection alone and no endpoint knows it, which is enough for tables
// that only compare, close and count.
std::shared_ptr<dq::FakeConn> loose_conn(core::Runtime& rt, const EndpointId& remote) {
    return std::make_shared<dq::FakeConn>(std::make_shared<dq::Wire>(rt.io_executor()), 0, remote);
}

// The downcast of the base's endpoint holds because this constructor made it as a FakeEndpoint.
// Both pointers share that one object.
struct FakeSide : dq::Side {
    FakeSide(core::Runtime& rt, std::shared_ptr<dq::Registry> reg, std::uint8_t first, char device)
        : dq::Side(endpoint_of(first), device, dq::FakeEndpoint::make(rt.io_executor(), reg, endpoint_of(first))),
          fake(std::static_pointer_cast<dq::FakeEndpoint>(ep)) {}
    std::shared_ptr<dq::FakeEndpoint> fake;
};

// Both endpoints sit in one registry, through which a dial finds the other by id. Device a's id
// (0x0a) is smaller than b's (0x0b), and the test of simultaneous dials depends on that order.
struct DirectSessions : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    std::shared_ptr<dq::Registry> reg = std::make_shared<dq::Registry>();
    FakeSide a{rt, reg, 0x0a, 'a'};
    FakeSide b{rt, reg, 0x0b, 'b'};

    // Sessions stop before their endpoint closes, and the runtime shuts down last because the
    // awaited close still runs on it. A test may therefore return with held sessions open.
    ~DirectSessions() override {
        for (dq::Side* s : {static_cast<dq::Side*>(&a), static_cast<dq::Side*>(&b)}) {
            sync::direct_sessions_stop_all(s->tables);
            rt.wait(s->ep->close(std::chrono::milliseconds(100)));
        }
        rt.shutdown();
    }
    void listen(dq::Side& s) { rt.spawn("test accept", sync::direct_accept_loop(s.ctx(rt), s.ep)); }
    // Leaves the dial running as a task, for sessions a test holds open. Tests interested in a
    // session's end wait on direct_dial themselves.
    void dial(dq::Side& from, const dq::Side& to) {
        rt.spawn("test dial", sync::direct_dial(from.ctx(rt), from.ep, sync::PeerAddr{to.id, {}}, to.device));
    }
    static bool named(dq::Side& s, const dq::Side& peer) { return s.named(peer); }
};

}  // namespace

// Each row claims one peer's entry for the old dialler, if there is one, and then for the new. A
// claim returns a generation when it wins and nothing when it loses; either way one entry remains.
TEST(DirectTieBreak, SmallerDiallerWinsAndEqualLoses) {
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    struct Case {
        std::optional<std::uint8_t> old_dialler;
        std::uint8_t new_dialler;
        bool new_wins;
    };
    const Case cases[] = {
        {std::nullopt, 5, true},  // no entry yet
        {7, 5, true},             // the newer connection's dialler is smaller: the old is replaced
        {5, 7, false},            // larger: the new one is closed "done" by its caller
        {5, 5, false},            // the same device dialled again
    };
    for (const Case& c : cases) {
        sync::DirectTables tables;
        const EndpointId peer = endpoint_of(9);
        std::shared_ptr<dq::FakeConn> old_conn;
        auto old_stop = std::make_shared<std::atomic<bool>>(false);
        if (c.old_dialler) {
            old_conn = loose_conn(rt, peer);
            ASSERT_TRUE(sync::direct_session_claim(tables, peer, old_conn, endpoint_of(*c.old_dialler), old_stop, {}));
        }
        const auto gen = sync::direct_session_claim(tables, peer, loose_conn(rt, peer), endpoint_of(c.new_dialler),
                                                    std::make_shared<std::atomic<bool>>(false), {});
        EXPECT_EQ(gen.has_value(), c.new_wins) << int(c.new_dialler);
        EXPECT_EQ(sync::direct_session_count(tables), 1u);
        if (old_conn) {
            // Winning ends the old session in two ways: its connection closes and its stop flag is
            // set. When 7 comes after 5 it loses, and both must stay untouched.
            EXPECT_EQ(old_conn->closed(), c.new_wins);
            EXPECT_EQ(old_stop->load(), c.new_wins);
            if (c.new_wins) {
                EXPECT_EQ(old_conn->wire->reason, "replaced");
            }
        }
    }
    rt.shutdown();
}

// Sessions of one peer are told apart by the generation each claim returned. Dialler 3 replaces
// dialler 7 here, so the first generation is stale, and releasing or naming with it must not touch
// the successor's entry.
TEST(DirectTieBreak, ReleaseKeepsAReplacingEntryAndTheCapCountsEntries) {
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    sync::DirectTables tables;
    auto stop = [] { return std::make_shared<std::atomic<bool>>(false); };
    const EndpointId peer = endpoint_of(9);
    const auto first = sync::direct_session_claim(tables, peer, loose_conn(rt, peer), endpoint_of(7), stop(), {});
    const auto second = sync::direct_session_claim(tables, peer, loose_conn(rt, peer), endpoint_of(3), stop(), {});
    ASSERT_TRUE(first && second);
    sync::direct_session_release(tables, peer, *first);
    EXPECT_EQ(sync::direct_session_count(tables), 1u);
    EXPECT_TRUE(sync::direct_session_name(tables, peer, *second, "dev", "Laptop"));
    EXPECT_FALSE(sync::direct_session_name(tables, peer, *first, "other", "Old"));
    EXPECT_TRUE(sync::direct_live(tables, "dev"));
    EXPECT_FALSE(sync::direct_live(tables, ""));

    for (std::uint8_t i = 20; sync::direct_session_count(tables) < sync::kDirectSessionCap; ++i)
        ASSERT_TRUE(sync::direct_session_claim(tables, endpoint_of(i), loose_conn(rt, peer), endpoint_of(i), stop(),
                                               sync::kDirectSessionCap));
    // Dialler 1 is smaller than the diallers already in the table and peer 99 has no entry to
    // compete with, so only the cap can refuse this claim.
    EXPECT_FALSE(sync::direct_session_claim(tables, endpoint_of(99), loose_conn(rt, peer), endpoint_of(1), stop(),
                                            sync::kDirectSessionCap));
    // A peer that already has an entry may still replace it.
    EXPECT_TRUE(sync::direct_session_claim(tables, peer, loose_conn(rt, peer), endpoint_of(1), stop(),
                                           sync::kDirectSessionCap));
    // Dialler 1 has just replaced dialler 3, so the second generation is stale too: the release
    // removes nothing and the count stays at the cap.
    sync::direct_session_release(tables, peer, *second);
    EXPECT_EQ(sync::direct_session_count(tables), sync::kDirectSessionCap);
    rt.shutdown();
}

// The two ends pass the same ids in opposite order and must still agree on the link's id, so (lo,
// hi) and (hi, lo) both have to give lo followed by hi.
TEST(DirectLinkId, SmallerIdFirstAndOwnFirstWhenEqual) {
    const EndpointId lo = endpoint_of(1), hi = endpoint_of(2);
    auto joined = [](const EndpointId& x, const EndpointId& y) {
        std::vector<std::uint8_t> v(x.begin(), x.end());
        v.insert(v.end(), y.begin(), y.end());
        return v;
    };
    EXPECT_EQ(sync::direct_link_id(lo, hi), joined(lo, hi));
    EXPECT_EQ(sync::direct_link_id(hi, lo), joined(lo, hi));
    EXPECT_EQ(sync::direct_link_id(lo, lo).size(), 64u);
}

// Each outcome starts from the note "before", so the last row shows that an ending with neither
// error nor problems clears the note instead of leaving it.
TEST(DirectNotes, OutcomesAndTheEndedTable) {
    struct Case {
        sync::LiveEnd end;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {{"The other device closed the connection.", {}}, "The other device closed the connection."},
        {{std::nullopt, {"card x: bad", "picture p.png: full"}}, "Some items did not sync: card x: bad, picture p.png: full"},
        {{std::nullopt, {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        sync::DirectTables tables;
        sync::direct_note_set(tables, "before");
        sync::direct_outcome_report(tables, c.end);
        EXPECT_EQ(sync::direct_note_get(tables), c.note);
    }
    sync::DirectTables tables;
    sync::direct_ended_record(tables, "old", 1'000);
    sync::direct_ended_record(tables, "new", 500'000);
    sync::direct_ended_record(tables, "old", 2'000);  // replaces the older time
    // At 601'999 the time 2'000 lies 599'999 back and is still listed; at 602'000 it lies exactly
    // 600'000 back and is gone. Had the first time of 1'000 been kept, "old" would already be
    // missing here.
    EXPECT_EQ(sync::direct_ended_recent(tables, 601'999, 600'000), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(sync::direct_ended_recent(tables, 602'000, 600'000), (std::vector<std::string>{"new"}));
}

// The announced length and the bytes that follow are set separately, so a frame can misstate its
// size. A length of 0 gives an empty frame, which is not the same as no frame.
TEST(DirectFrames, LengthPrefixesUpToTheLimit) {
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    struct Case {
        std::uint32_t length;
        std::size_t body;  // bytes that follow
        std::size_t limit;
        std::optional<std::size_t> frame;
    };
    const Case cases[] = {
        {sync::kFrameLimit, sync::kFrameLimit, sync::kFrameLimit, sync::kFrameLimit},
        {sync::kFrameLimit + 1, sync::kFrameLimit + 1, sync::kFrameLimit, std::nullopt},
        {0, 0, sync::kFrameLimit, 0},
        {100, 99, sync::kFrameLimit, std::nullopt},  // the stream ends inside the frame
        {sync::kFirstFrameLimit + 1, 10, sync::kFirstFrameLimit, std::nullopt},
    };
    for (const Case& c : cases) {
        auto pipe = std::make_shared<dq::Pipe>(rt.io_executor());
        core::Bytes body(c.body, 0x5a);
        pipe->put(sync::frame_wrap(body));
        {
            // The wrapped body has a correct four-byte prefix, overwritten here with the row's
            // length, highest byte first: 100 becomes 0, 0, 0, 0x64. The pipe is ended so that a
            // reader short of one byte does not wait for it.
            std::lock_guard lock(pipe->mu);
            pipe->bytes[0] = static_cast<std::uint8_t>(c.length >> 24);
            pipe->bytes[1] = static_cast<std::uint8_t>(c.length >> 16);
            pipe->bytes[2] = static_cast<std::uint8_t>(c.length >> 8);
            pipe->bytes[3] = static_cast<std::uint8_t>(c.length);
            pipe->ended = true;
        }
        auto stream = std::make_shared<dq::PipeStream>(pipe, std::make_shared<dq::Pipe>(rt.io_executor()));
        const auto got = rt.wait(sync::frame_read(stream, c.limit, nullptr));
        EXPECT_EQ(got.has_value(), c.frame.has_value()) << c.length;
        if (got && c.frame) {
            EXPECT_EQ(got->size(), *c.frame);
        }
    }
    rt.shutdown();
}

// Ten frames of 1000 bytes meet a bound of 2500. With 2000 queued a third frame may still go in,
// hence the check for 3000. Even with a fourth in the reader's hand, six frames remain in the
// stream.
TEST(DirectFrames, AFullQueueStopsTheReaderUntilFramesAreTaken) {
    core::Runtime rt{core::RuntimeOptions{2, 1}};
    auto pipe = std::make_shared<dq::Pipe>(rt.io_executor());
    for (int i = 0; i < 10; ++i) pipe->put(sync::frame_wrap(core::Bytes(1000, static_cast<std::uint8_t>(i))));
    auto stream = std::make_shared<dq::PipeStream>(pipe, std::make_shared<dq::Pipe>(rt.io_executor()));
    auto queue = std::make_shared<sync::FrameQueue>(rt.io_executor(), 2500);
    rt.spawn("test pump", sync::frame_pump(stream, nullptr, queue));
    ASSERT_TRUE(eventually([&] { return queue->queued_bytes() >= 2000; }));
    // Gives a reader that ignored the bound time to overrun it before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(queue->queued_bytes(), 3000u);
    EXPECT_GT(pipe->unread(), 5000u);  // left in the stream, where flow control holds the sender
    for (int i = 0; i < 10; ++i) {
        const auto got = rt.wait(queue->pop_within(std::chrono::seconds(5)));
        ASSERT_TRUE(got.frame) << i;
        EXPECT_EQ(got.frame->head.at(0), i);
    }
    {
        std::lock_guard lock(pipe->mu);
        pipe->ended = true;
    }
    // The flag was set directly in the pipe, so a reader already waiting there has to be roused by
    // hand.
    pipe->wake();
    const auto last = rt.wait(queue->pop_within(std::chrono::seconds(5)));
    EXPECT_FALSE(last.frame);
    // No frame and no timeout together mean the end, which a caller can thus tell from five quiet
    // seconds.
    EXPECT_FALSE(last.timed_out);
    rt.shutdown();
}

// The pump leaves its reason in the queue. An end between frames and one inside a frame give the
// same text. The prefix 04 00 00 01 announces 67108865 bytes and is refused although only three
// bytes follow it.
TEST(DirectFrames, TheReaderSaysWhyItStopped) {
    core::Runtime rt{core::RuntimeOptions{2, 1}};
    struct Case {
        const char* what;
        core::Bytes bytes;
        bool broken;  // the stream fails after the bytes
        std::string why;
    };
    const Case cases[] = {
        {"the stream ends", sync::frame_wrap(core::Bytes(10, 1)), false, sync::kFrameStreamEndedText},
        {"inside a frame", {0, 0, 0, 9, 1, 2}, false, sync::kFrameStreamEndedText},
        {"a frame over the limit", {0x04, 0x00, 0x00, 0x01, 1, 2, 3}, false,
         "the other device sent a frame of 67108865 bytes, over the limit of 67108864"},
        {"the stream fails", sync::frame_wrap(core::Bytes(10, 1)), true, "the connection was closed"},
    };
    for (const Case& c : cases) {
        auto pipe = std::make_shared<dq::Pipe>(rt.io_executor());
        pipe->put(c.bytes);
        {
            std::lock_guard lock(pipe->mu);
            (c.broken ? pipe->broken : pipe->ended) = true;
            // The frame is taken out again so that the failure is the first thing the reader
            // meets.
            if (c.broken) pipe->bytes.clear();
        }
        auto stream = std::make_shared<dq::PipeStream>(pipe, std::make_shared<dq::Pipe>(rt.io_executor()));
        auto queue = std::make_shared<sync::FrameQueue>(rt.io_executor(), sync::kFrameQueueBytes);
        rt.wait(sync::frame_pump(stream, nullptr, queue));
        EXPECT_EQ(queue->end_reason(), c.why) << c.what;
    }
    rt.shutdown();
}

// Held sessions stay open until stopped, so both tables can be checked in between. Stopping a also
// empties b's table, through the closed connection. The error planned for a must not become a
// note, since the stop was deliberate.
TEST_F(DirectSessions, DialAndAcceptNameBothPeersAndStopIsNotAnEnding) {
    a.plan.hold = b.plan.hold = true;
    a.plan.error = "the link broke as it was stopped";
    listen(b);
    dial(a, b);
    ASSERT_TRUE(eventually([&] { return named(a, b) && named(b, a); }));
    EXPECT_TRUE(b.fake->accepted_now().at(0)->admitted.load());
    EXPECT_EQ(a.note(), std::nullopt);  // cleared once the peer is known
    sync::direct_sessions_stop_all(a.tables);
    ASSERT_TRUE(eventually([&] { return a.raised.load() == 1 && b.entries() == 0; }));
    EXPECT_EQ(a.entries(), 0u);
    EXPECT_EQ(b.fake->accepted_now().at(0)->wire->reason, "stopped");
    // The worker redials devices from this list, so a stopped session must stay out of it.
    EXPECT_TRUE(sync::direct_ended_recent(a.tables, sync::direct_unix_ms(), 600'000).empty());
    EXPECT_EQ(a.note(), std::nullopt);
}

// Without hold a session ends by itself, and waiting on the dial covers its whole life. Each
// ending raises one event, empties the table and records the device, even when there was no error
// or problem.
TEST_F(DirectSessions, EndingsSetTheNoteAndRecordTheDevice) {
    struct Case {
        std::optional<std::string> error;
        std::vector<std::string> problems;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"a push that did not apply", {}, "a push that did not apply"},
        {std::nullopt, {"card c1: no"}, "Some items did not sync: card c1: no"},
        {std::nullopt, {}, std::nullopt},
    };
    listen(b);
    for (const Case& c : cases) {
        a.plan.error = c.error;
        a.plan.problems = c.problems;
        direct_note_set(a.tables, "before");
        // b's entry of the last round must be gone, or the same dialler's new connection loses.
        ASSERT_TRUE(eventually([&] { return b.entries() == 0; }));
        const int raised = a.raised.load();
        rt.wait(sync::direct_dial(a.ctx(rt), a.ep, sync::PeerAddr{b.id, {}}, b.device));
        EXPECT_EQ(a.note(), c.note);
        EXPECT_EQ(a.raised.load(), raised + 1);
        EXPECT_EQ(a.entries(), 0u);
        EXPECT_EQ(sync::direct_ended_recent(a.tables, sync::direct_unix_ms(), 600'000),
                  (std::vector<std::string>{b.device}));
    }
}

// Each side applies the tie-break on its own, yet both must arrive at the same connection: the one
// dialled by a, because 0x0a is below 0x0b.
TEST_F(DirectSessions, SimultaneousDialsKeepTheSmallerIdsConnection) {
    a.plan.hold = b.plan.hold = true;
    listen(a);
    listen(b);
    dial(a, b);
    dial(b, a);
    // Either hello names the peer first; the tie-break's replacement can come after it.
    const auto settled = [&](auto& side) {
        std::lock_guard lock(side.tables.sessions_lock);
        return side.tables.sessions.size() == 1u && side.tables.sessions.begin()->second->dialler == a.id;
    };
    ASSERT_TRUE(eventually([&] {
        return named(a, b) && named(b, a) && settled(a) && settled(b) && !a.fake->accepted_now().empty();
    }));
    std::shared_ptr<dq::Wire> kept_a, kept_b;
    {
        std::lock_guard lock(a.tables.sessions_lock);
        ASSERT_EQ(a.tables.sessions.size(), 1u);
        EXPECT_EQ(a.tables.sessions.begin()->second->dialler, a.id);  // a's id is the smaller
        // The two ends of a connection share one wire, so equal wires prove that both sides kept
        // the same connection, which an equal dialler id alone would not.
        kept_a = std::static_pointer_cast<dq::FakeConn>(a.tables.sessions.begin()->second->conn)->wire;
    }
    {
        std::lock_guard lock(b.tables.sessions_lock);
        ASSERT_EQ(b.tables.sessions.size(), 1u);
        EXPECT_EQ(b.tables.sessions.begin()->second->dialler, a.id);
        kept_b = std::static_pointer_cast<dq::FakeConn>(b.tables.sessions.begin()->second->conn)->wire;
    }
    EXPECT_EQ(kept_a, kept_b);
    EXPECT_FALSE(kept_a->is_closed());
    const auto lost = a.fake->accepted_now().at(0)->wire;  // b's dial
    ASSERT_TRUE(eventually([&] { return lost->is_closed(); }));
    // The reason depends on the order of events. If b's dial held an entry first, a's replaced it;
    // if a's was there already, b's was turned away as "done".
    EXPECT_TRUE(lost->reason == "done" || lost->reason == "replaced") << lost->reason;
}

// With the worker off the connection still comes about, but it is closed before it becomes a
// session. The table stays empty and the note keeps its starting text; only the event is raised.
TEST_F(DirectSessions, NoWorkerClosesTheDialDone) {
    a.running = false;
    listen(b);
    rt.wait(sync::direct_dial(a.ctx(rt), a.ep, sync::PeerAddr{b.id, {}}, b.device));
    ASSERT_TRUE(eventually([&] { return !b.fake->accepted_now().empty(); }));
    EXPECT_EQ(b.fake->accepted_now().at(0)->wire->reason, "done");
    EXPECT_EQ(a.raised.load(), 1);
    EXPECT_EQ(a.note(), "before");
    EXPECT_EQ(a.entries(), 0u);
}

namespace {

// What a stranger does on its connection.
enum class Act { Junk, ForeignHello, Silence, HugePrefix, OverFirstLimit, Nothing };

core::Task<void> stranger_act(std::shared_ptr<platform::quic::Connection> conn, Act act) {
    if (act == Act::Nothing) co_return;
    auto open = conn->open_stream();
    std::shared_ptr<platform::quic::Stream> stream = co_await std::move(open);
    core::Bytes out;
    switch (act) {
        // The first four bytes read as the length 0x41414141, over a thousand million, so the junk
        // already fails as a prefix.
        case Act::Junk: out = core::Bytes(300, 0x41); break;
        case Act::ForeignHello:
            out = dq::hello_frame(group_keys_of('f'), std::string(32, 's'));
            break;
        // This prefix announces 67108864 bytes, which an ordinary frame may have, so the smaller
        // limit on a first frame has to catch it.
        case Act::HugePrefix: out = {0x04, 0x00, 0x00, 0x00, 1, 2, 3}; break;
        case Act::OverFirstLimit: out = {0x00, 0x01, 0x00, 0x01, 1, 2, 3}; break;
        default: co_return;  // silence: a stream that never shows
    }
    auto write = stream->write_all(std::move(out));
    co_await std::move(write);
}

}  // namespace

// Until a valid hello arrives the acceptor must give nothing away. Each stranger has an id of its
// own, is hung up on without a byte in reply and is not admitted; b keeps no note, event or entry.
TEST_F(DirectSessions, StrangersGetNothingAndLeaveNoTrace) {
    const std::pair<const char*, Act> cases[] = {{"junk", Act::Junk},
                                                 {"foreign hello", Act::ForeignHello},
                                                 {"silence", Act::Silence},
                                                 {"64 MiB prefix", Act::HugePrefix},
                                                 {"over the first frame's limit", Act::OverFirstLimit}};
    b.stream_limit = std::chrono::milliseconds(200);
    listen(b);
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto stranger = dq::FakeEndpoint::make(rt.io_executor(), reg, endpoint_of(static_cast<std::uint8_t>(0x30 + i)));
        auto conn = rt.wait(stranger->connect(b.id, {}, std::chrono::seconds(1)));
        rt.wait(stranger_act(conn, cases[i].second));
        ASSERT_TRUE(eventually([&] { return conn->closed(); })) << cases[i].first;
        const auto wire = std::static_pointer_cast<dq::FakeConn>(conn)->wire;
        // End 1 is the accepting one, so it was b that hung up.
        EXPECT_EQ(wire->closed_by, 1) << cases[i].first;
        EXPECT_EQ(wire->to_dialler->written, 0u) << cases[i].first;
        EXPECT_FALSE(b.fake->accepted_now().at(i)->admitted.load()) << cases[i].first;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // one line a minute at most
    EXPECT_EQ(b.note(), "before");
    EXPECT_EQ(b.raised.load(), 0);
    EXPECT_EQ(b.entries(), 0u);
}

// The silence is the same as a stranger's, but members_known is set and a belongs to the group, so
// the failure earns a note and an event.
TEST_F(DirectSessions, AMembersEndpointThatSendsNoStreamSetsTheNote) {
    b.stream_limit = std::chrono::milliseconds(100);
    b.members_known = true;
    listen(b);
    auto conn = rt.wait(a.ep->connect(b.id, {}, std::chrono::seconds(1)));
    ASSERT_TRUE(eventually([&] { return b.raised.load() == 1; }));
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(b.note(), "The direct connection broke: no stream came");
    EXPECT_EQ(b.raised.load(), 1);
    EXPECT_EQ(b.entries(), 0u);
}

// The 32 silent connections come in before a dials. Connections without a proven hello must not
// use up the room for sessions, so b's single entry is a's.
TEST_F(DirectSessions, ACrowdOfSilentStrangersDoesNotKeepAMemberOut) {
    a.plan.hold = b.plan.hold = true;
    listen(b);
    std::vector<std::shared_ptr<platform::quic::Connection>> crowd;
    for (std::uint8_t i = 0; i < 32; ++i) {
        auto stranger = dq::FakeEndpoint::make(rt.io_executor(), reg, endpoint_of(static_cast<std::uint8_t>(0x40 + i)));
        crowd.push_back(rt.wait(stranger->connect(b.id, {}, std::chrono::seconds(1))));
    }
    dial(a, b);
    ASSERT_TRUE(eventually([&] { return named(a, b) && named(b, a); }));
    EXPECT_EQ(b.entries(), 1u);
    for (const auto& c : crowd) EXPECT_EQ(std::static_pointer_cast<dq::FakeConn>(c)->wire->to_dialler->written, 0u);
}

// The entries go straight into b's table without a cap check, which fills it exactly. Device a is
// not among them, so its connection is closed before it has opened a stream or b has sent
// anything.
TEST_F(DirectSessions, AFullTableTurnsAwayANewPeerAtAccept) {
    listen(b);
    for (std::uint8_t i = 0; i < sync::kDirectSessionCap; ++i)
        ASSERT_TRUE(sync::direct_session_claim(b.tables, endpoint_of(0x60 + i), loose_conn(rt, a.id), endpoint_of(0x60 + i),
                                               std::make_shared<std::atomic<bool>>(false), std::nullopt));
    auto conn = rt.wait(a.ep->connect(b.id, {}, std::chrono::seconds(1)));
    ASSERT_TRUE(eventually([&] { return conn->closed(); }));
    EXPECT_EQ(std::static_pointer_cast<dq::FakeConn>(conn)->wire->reason, "done");
    EXPECT_EQ(std::static_pointer_cast<dq::FakeConn>(conn)->wire->to_dialler->written, 0u);
}

// A path that is not direct is tolerated for two seconds, after which a receive throws. A spell of
// 50 ms only yields "nothing yet", and the link can still send afterwards.
TEST(DirectLinkPath, ARelayedPathHasTwoSecondsToTurnDirectAgain) {
    core::Runtime rt{core::RuntimeOptions{2, 1}};
    auto wire = std::make_shared<dq::Wire>(rt.io_executor());
    auto conn = std::make_shared<dq::FakeConn>(wire, 0, endpoint_of(2));
    auto queue = std::make_shared<sync::FrameQueue>(rt.io_executor(), sync::kFrameQueueBytes);
    // Puts the link at the dialler's end: it reads what is bound for the dialler and writes
    // towards the acceptor.
    auto stream = std::make_shared<dq::PipeStream>(wire->to_dialler, wire->to_acceptor);
    sync::DirectLink link(queue, sync::direct_link_id(endpoint_of(1), endpoint_of(2)), stream, conn);
    using Kind = sync::PeerLink::Received::Kind;

    conn->direct = false;
    EXPECT_EQ(rt.wait(link.receive_within(std::chrono::milliseconds(50))).kind, Kind::NothingYet);
    conn->direct = true;  // back in time: the session goes on
    const std::string body = "{}";
    rt.wait(link.send(sync::sync_record_seal(group_keys_of('g'), std::string(32, 'a'), 1, 0, "hello", core::as_bytes(body))));
    EXPECT_GT(wire->to_acceptor->written, 4u);

    conn->direct = false;
    // Taken before the link can notice the change, so the time measured from here cannot be
    // shorter than the link's own wait.
    const auto from = std::chrono::steady_clock::now();
    std::string failure;
    // The loss shows only as an exception from a receive, so the test receives in slices of 200
    // ms. If none came, the loop would end after five seconds with an empty text.
    while (failure.empty() && std::chrono::steady_clock::now() - from < std::chrono::seconds(5)) {
        try {
            rt.wait(link.receive_within(std::chrono::milliseconds(200)));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    EXPECT_EQ(failure, sync::kRelayedText);
    EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::seconds(2));
    rt.shutdown();
}
