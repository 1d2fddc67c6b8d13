// Peer sessions between two devices of one group over the fake link: the handshake, records
// in order, replay refused within and across sessions, and the peers the roster does not let in.
#include <gtest/gtest.h>

#include <future>

#include "core/hex.hpp"
#include "core/x25519.hpp"
#include "db/connection.hpp"
#include "fakes/peer_link.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/task_promise.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/peer/peer_session.hpp"
#include "group_member_reads.hpp"

using namespace ovik;
using ovik::test::FrameEnd;
using ovik::test::into;
using ovik::test::into_void;

namespace {

// The session's link over one end of the fake, keeping a copy of every frame it sent.
class FakePeerLink : public sync::PeerLink {
public:
    explicit FakePeerLink(std::shared_ptr<FrameEnd> end) : end_(std::move(end)) {}
    core::Task<void> send(sync::SyncRecord record) override {
        auto frame = sync::record_frame(record, true);
        // The copy must be taken before the frame is moved into the write.
        sent->push_back(frame);
        auto write = end_->send(std::move(frame));
        co_await std::move(write);
    }
    core::Task<std::optional<sync::SyncRecord>> receive() override {
        auto read = end_->receive();
        auto frame = co_await std::move(read);
        // No frame means the other side closed the stream; it is passed on as no record, and the
        // session decides whether that is a clean end.
        if (!frame) co_return std::nullopt;
        co_return sync::record_header_read(*frame);
    }
    // The handshake never waits with a limit; this fake waits as long as it takes.
    core::Task<Received> receive_within(std::chrono::milliseconds) override {
        auto read = receive();
        auto record = co_await std::move(read);
        // A closed stream gives a default Received with no record in it, never one of kind Record.
        if (!record) co_return Received{};
        co_return Received{Received::Kind::Record, std::move(*record)};
    }
    // Both ends return the same bytes, as the two ends of one connection must if both sides are to
    // agree on the link.
    std::vector<std::uint8_t> binding() const override { return {'l', 'i', 'n', 'k'}; }

    // Shared because the session takes the link over as a unique_ptr; the test keeps this handle
    // and can still read the frames, for example to replay one.
    std::shared_ptr<std::vector<core::Bytes>> sent = std::make_shared<std::vector<core::Bytes>>();

private:
    std::shared_ptr<FrameEnd> end_;
};

struct Device : test::CardLibrary {
    test::TempFolder home;
    sync::DeviceFiles files;
    sync::DeviceIdentity id;
    // files and home are declared before id because its initialiser uses both; moving id up would
    // read them before they are built.
    explicit Device(const std::string& folder) : id(sync::device_file_load(files, home.path(), folder)) {}

    sync::SyncGroupKeys keys() { return test::group_keys_read(v.vault, db); }
    // The device's own row as its roster has it; tests put it into the other device's roster to
    // make that one list this device.
    sync::Member own_member() { return test::roster_own(v.vault, db, id.id); }
};

// A handshake's outcome: the peer, or the failure's text. The end is closed on failure, so the
// other side sees the stream end instead of waiting.
struct Outcome {
    std::optional<sync::PeerInfo> info;
    std::string error;
};
// The arguments come by value because the coroutine runs on after the call that made it has
// returned. References to the caller's temporaries would dangle at the first suspension.
core::Task<void> start_side(std::shared_ptr<sync::PeerSession> s, sync::SyncGroupKeys keys, sync::DeviceIdentity id,
                            std::shared_ptr<FrameEnd> end, std::shared_ptr<std::promise<Outcome>> out) {
    Outcome outcome;
    try {
        auto start = sync::peer_session_start(s, std::move(keys), std::move(id));
        outcome.info = co_await std::move(start);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        end->close();
    }
    // Reached after success and after failure alike, so the waiting test gets an outcome either
    // way.
    out->set_value(std::move(outcome));
}

struct Pair : ::testing::Test {
    // Declared before the devices and so destroyed after them, which is why the destructor has to
    // shut it down itself.
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    Device a{"/data/a"};
    Device b{"/data/b"};

    // Two devices of one library and one group, each listing the other.
    Pair() {
        // Both vaults need the same library key before the group key and the roster pass from a to
        // b.
        b.v.vault.install(a.v.vault.key());
        sync::group_start(a.v.vault, a.db, a.files, a.id, "Desk");
        const auto key = sync::sync_key_load(a.v.vault, a.db).value();
        // Adopting gives b the group key and a roster that lists a, and it creates b's own row.
        // Only then can that row be copied to a, which has not heard of b until the next line.
        sync::group_adopt(b.v.vault, b.db, b.files, b.id, key, sync::roster_load(a.v.vault, a.db), "Laptop");
        sync::roster_upsert(a.v.vault, a.db, {b.own_member()});
    }
    // Members are destroyed in reverse order, b and a before rt. Stopping the runtime here keeps a
    // task still running from using a device that is gone.
    ~Pair() override { rt.shutdown(); }

    struct Link {
        std::shared_ptr<FrameEnd> a_end, b_end;
        std::shared_ptr<sync::PeerSession> a, b;
        std::shared_ptr<std::vector<core::Bytes>> a_sent;
    };
    Link link() {
        Link l;
        std::tie(l.a_end, l.b_end) = test::frame_link(rt.io_executor());
        auto a_link = std::make_unique<FakePeerLink>(l.a_end);
        // Taken before the link is moved into the session, since a_link is empty after that.
        l.a_sent = a_link->sent;
        l.a = std::make_shared<sync::PeerSession>(sync::PeerServices{rt, a.db, a.v.vault, a.files}, std::move(a_link));
        l.b = std::make_shared<sync::PeerSession>(sync::PeerServices{rt, b.db, b.v.vault, b.files},
                                                  std::make_unique<FakePeerLink>(l.b_end));
        return l;
    }

    // Each side gets a strand of its own so that both can run at once; each waits for records of
    // the other. The keys are read here, before either side starts, so a roster change must come
    // before the call.
    std::pair<Outcome, Outcome> handshake(const Link& l) {
        auto a_out = std::make_shared<std::promise<Outcome>>();
        auto b_out = std::make_shared<std::promise<Outcome>>();
        auto a_done = a_out->get_future();
        auto b_done = b_out->get_future();
        rt.spawn_on(rt.make_strand(), "a", start_side(l.a, a.keys(), a.id, l.a_end, a_out));
        rt.spawn_on(rt.make_strand(), "b", start_side(l.b, b.keys(), b.id, l.b_end, b_out));
        // A side that has not finished within 20 seconds is reported here as a failed expectation.
        EXPECT_EQ(a_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(b_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return {a_done.get(), b_done.get()};
    }

    // Blocks the test thread until the task is done, and get throws the task's exception again
    // here, which the callers that expect an error rely on. Calling it from one of the runtime's
    // own threads could block the work it waits for.
    template <class T>
    T run(core::Task<T> task) {
        auto out = std::make_shared<std::promise<T>>();
        auto done = out->get_future();
        rt.spawn_on(rt.make_strand(), "test", into(std::move(task), out));
        return done.get();
    }
    // Apart from run because a promise<void> is set without a value.
    void run_void(core::Task<void> task) {
        auto out = std::make_shared<std::promise<void>>();
        auto done = out->get_future();
        rt.spawn_on(rt.make_strand(), "test", into_void(std::move(task), out));
        done.get();
    }
    std::string run_error(core::Task<void> task) {
        try {
            run_void(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    // A session of `d` that has its keys and identity, as after a start.
    void ready(sync::PeerSession& s, Device& d) {
        // No hello or proof has passed, so the session knows no peer yet and takes the first
        // record given to it straight from records_receive or session_next.
        s.keys = d.keys();
        s.identity = d.id;
    }
    // Starts from b's own row and writes the changed copy into a's roster only; b still sees
    // itself and a as before, so only a has a reason to refuse.
    void set_b_in_a(const std::function<void(sync::Member&)>& change) {
        auto m = b.own_member();
        change(m);
        sync::roster_upsert(a.v.vault, a.db, {m});
    }
};

std::int64_t last_seq(Device& d, const std::string& peer) {
    auto conn = d.db.lock();
    auto st = conn->prepare("SELECT last_seq FROM sync_peers WHERE device=?1");
    st.bind_all(peer);
    // -1 means no row at all, which a test can tell from a stored 0.
    return st.step() ? st.get_int64(0) : -1;
}

}  // namespace

TEST_F(Pair, HandshakeThenRecordsInOrderAndNoReplayAcrossSessions) {
    auto l = link();
    const auto [at_a, at_b] = handshake(l);
    ASSERT_TRUE(at_a.info) << at_a.error;
    ASSERT_TRUE(at_b.info) << at_b.error;
    EXPECT_EQ(at_a.info->device, b.id.id);
    EXPECT_EQ(at_a.info->name, "Laptop");
    EXPECT_EQ(at_b.info->name, "Desk");
    EXPECT_EQ(core::hex(at_b.info->public_key), a.own_member().public_key);

    // All three records are sealed and sent before b reads the first, so the order they come out
    // in is the order kept by the session.
    for (int i = 1; i <= 3; ++i) run_void(sync::record_seal_next(l.a, "note", {{"n", i}}));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(run(sync::session_next(l.b, "note")), nlohmann::json({{"n", i}}));
    l.a_end->close();
    EXPECT_EQ(run(sync::session_next(l.b, "note")), std::nullopt);  // a clean end
    // Noted before the session ends, because ending it is what writes the last accepted seq to
    // sync_peers; the stored number must be this one.
    const std::uint64_t seen = l.b->recv_last;
    run_void(sync::peer_session_end(l.b));
    EXPECT_EQ(last_seq(b, a.id.id), static_cast<std::int64_t>(seen));
    run_void(sync::peer_session_end(l.a));  // a accepted b's hello and proof
    EXPECT_GT(last_seq(a, b.id.id), 0);

    // A later session refuses a record of the first one, even as its first record.
    auto again = link();
    // This session has received nothing itself, so it can know that the seq is old only from what
    // the first session stored.
    ready(*again.b, b);
    // The first frame a sent is its hello from the first handshake, with a lower seq than the
    // notes after it.
    const auto old = sync::record_header_read(l.a_sent->front());
    EXPECT_EQ(run_error(sync::records_receive(again.b, old)), "an old record, already seen (replay?)");
    // Refusing old records must not lock the two devices out: a new handshake between them still
    // passes, as its records carry higher seqs than the stored ones.
    auto fresh = link();
    const auto [a2, b2] = handshake(fresh);
    EXPECT_TRUE(a2.info && b2.info) << a2.error << b2.error;
}

TEST_F(Pair, RecordsOutOfOrderAreDeliveredInOrder) {
    auto l = link();
    ready(*l.b, b);
    const auto keys = a.keys();
    // Each pair is a seq and the seq it follows. 10 is taken as the first; 13 waits for 12 and 12
    // for 11. When 11 arrives it follows 10, and 12 and 13 are released behind it.
    const std::pair<std::uint64_t, std::uint64_t> arrivals[] = {{10, 0}, {13, 12}, {12, 11}, {11, 10}};
    for (const auto& [seq, prev] : arrivals) {
        const std::string text = std::to_string(seq);
        run_void(sync::records_receive(l.b, sync::sync_record_seal(keys, a.id.id, seq, prev, "n", core::as_bytes(text))));
    }
    std::vector<std::string> order;
    for (const auto& [kind, plain] : l.b->queue) order.emplace_back(plain.begin(), plain.end());
    EXPECT_EQ(order, (std::vector<std::string>{"10", "11", "12", "13"}));
    EXPECT_TRUE(l.b->held.empty());
    EXPECT_EQ(l.b->recv_last, 13u);
    // This session already has a as its peer, so a record under another id is refused for that
    // reason. In the fresh session below no peer is set, and the same sender is refused as the
    // device itself.
    EXPECT_EQ(run_error(sync::records_receive(l.b, sync::sync_record_seal(keys, b.id.id, 14, 13, "n", {}))),
              "a record from another device");
    auto other = link();
    ready(*other.b, b);
    EXPECT_EQ(run_error(sync::records_receive(other.b, sync::sync_record_seal(keys, b.id.id, 1, 0, "n", {}))),
              "a sync record that claims to come from this device");
    run_void(sync::peer_session_end(other.b));  // nothing accepted: nothing stored
    EXPECT_EQ(last_seq(b, b.id.id), -1);
}

// Records held for a predecessor that may never come are bounded by their opened size too.
TEST_F(Pair, RecordsHeldOutOfOrderAreBoundedByTheirBytes) {
    auto l = link();
    ready(*l.b, b);
    // Lowered so that a few small records reach it.
    l.b->held_bytes_limit = 1000;
    const auto keys = a.keys();
    // bytes is the length of the text before sealing, which is the size the session counts; the
    // sealed record itself is larger.
    const auto receive = [&](std::uint64_t seq, std::uint64_t prev, std::size_t bytes) {
        const std::string text(bytes, static_cast<char>('a' + seq % 26));
        return run_error(sync::records_receive(l.b, sync::sync_record_seal(keys, a.id.id, seq, prev, "n", core::as_bytes(text))));
    };
    // 10 is delivered at once and holds nothing. 12 and 13 wait for 11 and add 600 and 400, which
    // reaches the limit without passing it.
    EXPECT_EQ(receive(10, 0, 10), "<no error>");
    EXPECT_EQ(receive(12, 11, 600), "<no error>");
    EXPECT_EQ(receive(13, 12, 400), "<no error>");  // 1000 bytes held: the most
    EXPECT_EQ(l.b->held_bytes, 1000u);
    // One byte more would make 1001. The refusal leaves the two held records as they were.
    EXPECT_EQ(receive(15, 14, 1), "too many sync records out of order");
    EXPECT_EQ(l.b->held.size(), 2u);
    // A record that stands in for a held one with the same predecessor counts instead of it.
    EXPECT_EQ(receive(14, 12, 300), "<no error>");
    // 14 names 12 as its predecessor, as 13 does, and takes its place: 1000 - 400 + 300 = 900.
    EXPECT_EQ(l.b->held_bytes, 900u);
    // Delivered records are no longer held.
    EXPECT_EQ(receive(11, 10, 5), "<no error>");
    // 11 joins 10 to the held records, so 11, 12 and 14 are delivered; 13 was replaced, and the
    // last seq is 14.
    EXPECT_TRUE(l.b->held.empty());
    EXPECT_EQ(l.b->held_bytes, 0u);
    EXPECT_EQ(l.b->recv_last, 14u);
    // Fits only because delivery brought the count back to 0; bytes left over from before would
    // push it past 1000.
    EXPECT_EQ(receive(16, 15, 1000), "<no error>");
    EXPECT_EQ(l.b->held_bytes, 1000u);
}

TEST_F(Pair, TheLinkReorderingFramesIsMendedRepeatingThemIsRefused) {
    auto reordered = link();
    reordered.a_end->faults({FrameEnd::Fault::Reorder});  // a's hello arrives after its proof
    const auto [a1, b1] = handshake(reordered);
    // b holds the proof, whose predecessor has not come, until the hello arrives, and then takes
    // both in order.
    EXPECT_TRUE(a1.info && b1.info) << a1.error << " / " << b1.error;

    auto repeated = link();
    repeated.a_end->faults({FrameEnd::Fault::Repeat});
    const auto [a2, b2] = handshake(repeated);
    // b took the first copy, proved itself, then met the second copy where a's proof belongs.
    EXPECT_EQ(b2.error, "an old record, already seen (replay?)");
    // By then b had sent its hello and its proof, which is all a needs, so a finishes although b
    // fails.
    EXPECT_TRUE(a2.info) << a2.error;
}

TEST_F(Pair, AStreamEndingWithRecordsHeldIsMissingSome) {
    auto l = link();
    ready(*l.a, a);
    ready(*l.b, b);
    // The link loses the first record. The second names it as its predecessor, so b can only hold
    // it.
    l.a_end->faults({FrameEnd::Fault::Drop});
    run_void(sync::record_seal_next(l.a, "hello", {{"x", 1}}));
    run_void(sync::record_seal_next(l.a, "hello", {{"x", 2}}));
    // With a record still held, the end of the stream is an error and not the clean end that gives
    // nullopt.
    l.a_end->close();
    std::string error;
    // Caught by hand because run_error takes only tasks without a result, and session_next returns
    // one.
    try {
        run(sync::session_next(l.b, "hello"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Records from the other device are missing.");
}

TEST_F(Pair, RemovedRekeyedAndUnknownPeersAreRefused) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string text;
    };
    core::Key other_secret{};
    // Any fixed secret other than b's will do; it gives a well-formed public key that does not
    // match the one b presents.
    other_secret.fill(3);
    const std::string other_public = core::hex(core::x25519_public(other_secret));
    // The changes touch a's roster alone. b therefore has no complaint of its own and sees only
    // the connection that a's side closes on failure.
    const Case cases[] = {
        {"removed", [&] { set_b_in_a([](sync::Member& m) { m.removed = true; }); }, "That device was removed from sync."},
        {"rekeyed", [&] { set_b_in_a([&](sync::Member& m) { m.public_key = other_public; }); },
         "That device's key is not the one this sync group knows for it."},
        {"unknown", [&] { sync::roster_replace(a.v.vault, a.db, {a.own_member()}); },
         "That device is not in this sync group yet."},
    };
    // The rows share one fixture, so each must undo its change: the upsert at the end puts b's row
    // back, unremoved and with its real key, even after the roster was cut down to a alone.
    for (const Case& c : cases) {
        c.change();
        auto l = link();
        const auto [at_a, at_b] = handshake(l);
        EXPECT_EQ(at_a.error, c.text) << c.what;
        EXPECT_EQ(at_b.error, "The other device closed the connection.") << c.what;
        EXPECT_FALSE(sync::roster_load(a.v.vault, a.db).empty());
        sync::roster_upsert(a.v.vault, a.db, {b.own_member()});  // listed again as it was
    }
    // Refusing an unknown peer added nothing to the roster.
    EXPECT_EQ(sync::roster_load(a.v.vault, a.db).size(), 2u);
}

TEST_F(Pair, ADeviceOutsideTheGroupStartsNoSession) {
    // Writes b's row unchanged, so b is listed properly and a's own row is the only thing that can
    // stop the session.
    set_b_in_a([](sync::Member&) {});
    auto own = a.own_member();
    own.removed = true;
    sync::roster_upsert(a.v.vault, a.db, {own});
    auto l = link();
    const auto [at_a, at_b] = handshake(l);
    // a checks its own membership as well as the peer's, so it fails by itself and closes the
    // link, which is all b gets to see.
    EXPECT_EQ(at_a.error, sync::kNotInGroupText);
    EXPECT_EQ(at_b.error, "The other device closed the connection.");
}

TEST_F(Pair, DamagedOrRepeatedHellosFailTheHandshake) {
    const std::string pub = a.own_member().public_key;
    struct Case {
        nlohmann::json hello;
        std::string text;
    };
    // A good nonce is 32 hex digits, so 30 and 34 are one byte off each way, and substr(2) makes
    // the public key a byte short. A number in place of the nonce must give the same text and not
    // a JSON error.
    const Case cases[] = {
        {{{"nonce", std::string(30, '0')}, {"public", pub}, {"name", "x"}}, "a damaged hello"},
        {{{"nonce", std::string(34, '0')}, {"public", pub}, {"name", "x"}}, "a damaged hello"},
        {{{"nonce", std::string(32, '0')}, {"public", pub.substr(2)}, {"name", "x"}}, "a damaged hello"},
        {{{"nonce", 7}, {"public", pub}}, "a damaged hello"},
        // Sent twice (a new seq each time): the second copy stands where the proof belongs.
        {{{"nonce", std::string(32, '0')}, {"public", pub}, {"name", "x"}}, "expected a proof record, got hello"},
    };
    for (const Case& c : cases) {
        auto l = link();
        // a only needs keys and an identity to seal records. It never runs a handshake, so b
        // receives exactly the hellos written here.
        ready(*l.a, a);
        auto b_out = std::make_shared<std::promise<Outcome>>();
        auto b_done = b_out->get_future();
        // b starts first and waits on the link for a's hello, on a strand of its own.
        rt.spawn_on(rt.make_strand(), "b", start_side(l.b, b.keys(), b.id, l.b_end, b_out));
        run_void(sync::record_seal_next(l.a, "hello", c.hello));
        // Sealed anew, the second hello follows the first in sequence, so it passes the replay
        // check and is refused for its kind.
        if (c.text != "a damaged hello") run_void(sync::record_seal_next(l.a, "hello", c.hello));
        ASSERT_EQ(b_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(b_done.get().error, c.text) << c.hello.dump();
    }
}
