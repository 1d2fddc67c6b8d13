// Live sessions between libraries in one process over an in-memory link: the first copy and
// an equal library that pushes nothing, pushes merged 64 at a time, an item open on a phone
// held until its lease lapses, the peer's faults ending the session with their texts, picture
// requests in groups with failed writes retried, art changed while linked fetched, saves
// pushed live, also on to a third device, a branch chat a merge made pushed back, and an edit
// kept against a deletion reaching all three devices.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "library/card_delete.hpp"
#include "storage/card_art.hpp"
#include "storage/vode_save.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/notes/sync_reads.hpp"
#include "core/random.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/commands/status.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/peer/peer_session.hpp"
#include "sync/round/notes_round.hpp"
#include "sync/transport/folder_mailbox.hpp"
#include "live_library_fixture.hpp"

using namespace ovik;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Named, not anonymous: the folder's tests are compiled several to a unit.
namespace live_session_test {


// Records in both directions of one link, kept in memory. A direction can hold back its
// pushes (they queue, unseen by the receiver) until the test lets them through.
struct LivePipe {
    struct Way {
        std::deque<sync::SyncRecord> records;
        std::vector<std::string> kinds;  // every record's kind, in sending order
        std::vector<std::string> taken;  // the kinds the receiver has taken, in order
        std::vector<Json> bodies;        // filled by the scripted peer only
        bool closed = false;
        bool pushes_held = false;
        bool all_held = false;
    };
    std::mutex mutex;
    Way ways[2];

    std::size_t count(int way, const std::string& kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(ways[way].kinds.begin(), ways[way].kinds.end(), kind));
    }
    std::size_t taken(int way, const std::string& kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(ways[way].taken.begin(), ways[way].taken.end(), kind));
    }
    void hold_pushes(int way, bool on) {
        std::lock_guard lock(mutex);
        ways[way].pushes_held = on;
    }
    // Sends `send` on `way` unseen, then takes it back, as if it were lost on the way.
    void lose(int way, const std::function<void()>& send) {
        {
            std::lock_guard lock(mutex);
            ways[way].all_held = true;
        }
        send();
        std::lock_guard lock(mutex);
        ways[way].records.pop_back();
        ways[way].all_held = false;
    }
};

class MemLink : public sync::PeerLink {
public:
    // `limit`: the most bytes of a record's body this link carries.
    MemLink(std::shared_ptr<LivePipe> pipe, int out, std::size_t limit = SIZE_MAX)
        : pipe_(std::move(pipe)), out_(out), limit_(limit) {}
    ~MemLink() override {
        std::lock_guard lock(pipe_->mutex);
        pipe_->ways[out_].closed = true;
    }
    core::Task<void> send(sync::SyncRecord record) override {
        sync::link_frame_check(record.body.size(), limit_);
        std::lock_guard lock(pipe_->mutex);
        auto& way = pipe_->ways[out_];
        if (way.closed) throw Error("the link is closed");
        way.kinds.push_back(record.kind);
        way.records.push_back(std::move(record));
        co_return;
    }
    core::Task<std::optional<sync::SyncRecord>> receive() override {
        for (;;) {
            auto got = receive_within(1h);
            Received r = co_await std::move(got);
            if (r.kind == Received::Kind::End) co_return std::nullopt;
            if (r.kind == Received::Kind::Record) co_return std::move(r.record);
        }
    }
    core::Task<Received> receive_within(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(pipe_->mutex);
                auto& way = pipe_->ways[1 - out_];
                if (!way.all_held && !way.records.empty() && !(way.pushes_held && way.records.front().kind == "push")) {
                    Received r{Received::Kind::Record, std::move(way.records.front())};
                    way.records.pop_front();
                    way.taken.push_back(r.record.kind);
                    co_return r;
                }
                if (way.closed && way.records.empty()) co_return Received{};
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return Received{Received::Kind::NothingYet, {}};
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 1ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    }
    std::vector<std::uint8_t> binding() const override { return {'m', 'e', 'm'}; }

private:
    std::shared_ptr<LivePipe> pipe_;
    int out_;
    std::size_t limit_;
};

class EventLog : public ipc::EventSink {
public:
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    void emit_to(const std::string&, const std::string& event, const ipc::EventPayload& payload) override { emit(event, payload); }
    // The payload sizes of every `sync://applied`, in order.
    std::vector<std::size_t> applied_sizes() {
        std::lock_guard lock(mutex_);
        std::vector<std::size_t> out;
        for (const auto& [event, payload] : events_)
            if (event == "sync://applied") out.push_back(payload.size());
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, ipc::EventPayload>> events_;
};

struct Library : test::LiveLibrary {
    EventLog events;
    sync::LeaseLookup leased;

    sync::LiveServices services(core::Runtime& rt) {
        return LiveLibrary::services(
            rt, [this](std::string_view kind, std::string_view item) { return leased && leased(kind, item); }, &events);
    }
    bool has_card(const std::string& card) { return sync::sync_items_read(db, "card", card).has_value(); }
    std::int64_t cards() { return count("SELECT COUNT(*) FROM cards"); }
    std::map<std::pair<std::string, std::string>, sync::Entry> ledger() {
        std::map<std::pair<std::string, std::string>, sync::Entry> out;
        for (auto& e : sync::ledger_rows_load(db)) out.insert_or_assign({e.kind, e.id}, std::move(e));
        return out;
    }
};

// Each has the other's library copied and their ledgers agree on every item, also those the
// copy does not count (the devices' own entries): a later session between them pushes nothing.
bool caught_up(Library& x, Library& y) { return x.copied(y) && y.copied(x) && x.ledger() == y.ledger(); }

template <class T>
core::Task<void> into(core::Task<T> task, std::shared_ptr<std::promise<T>> out) {
    try {
        out->set_value(co_await std::move(task));
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One running session: its stop flag and its outcome.
struct Running {
    sync::LiveStop stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<sync::LiveEnd> end;
    sync::LiveEnd finish() {
        stop->store(true);
        EXPECT_EQ(end.wait_for(20s), std::future_status::ready);
        return end.get();
    }
};

// What a failed wait on sessions reports: how each ended (stopped now if it still ran) and
// the kinds of records each way carried.
std::string ends_of(LivePipe& pipe, std::initializer_list<Running*> runs) {
    std::string out;
    for (Running* r : runs) {
        r->stop->store(true);
        out += "\nsession: ";
        if (r->end.wait_for(20s) != std::future_status::ready) {
            out += "did not end";
            continue;
        }
        const auto& end = r->end.get();
        out += end.error ? "ended with " + *end.error : std::string("ended without error");
        for (const auto& p : end.problems) out += "; " + p;
    }
    std::lock_guard lock(pipe.mutex);
    for (const auto& way : pipe.ways) {
        std::map<std::string, int> kinds;
        for (const auto& k : way.kinds) ++kinds[k];
        out += "\nway:";
        for (const auto& [kind, n] : kinds) out += " " + kind + " x" + std::to_string(n);
    }
    return out;
}

struct LiveLink : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    Library a, b, c;

    // One group of three devices of one library, each listing the others.
    LiveLink() {
        sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
        test::live_group_join(a, b, "Laptop");
        test::live_group_join(a, c, "Phone");
        sync::roster_upsert(b.v.vault, b.db, {c.own_member()});
    }
    ~LiveLink() override { rt.shutdown(); }

    Running start(Library& lib, std::unique_ptr<sync::PeerLink> link) {
        Running r;
        auto out = std::make_shared<std::promise<sync::LiveEnd>>();
        r.end = out->get_future();
        rt.spawn_on(rt.make_strand(), "live",
                    into(sync::live_session_run(lib.services(rt), std::move(link), r.stop, nullptr), out));
        return r;
    }
    // One session between the two until each holds what the other had.
    void settle(Library& x, Library& y) {
        auto pipe = std::make_shared<LivePipe>();
        auto [rx, ry] = link(x, y, pipe);
        ASSERT_TRUE(eventually([&] { return caught_up(x, y); })) << ends_of(*pipe, {&rx, &ry});
        EXPECT_EQ(rx.finish().error, std::nullopt);
        EXPECT_EQ(ry.finish().error, std::nullopt);
    }
    // Sessions of `x` and `y` over one pipe; way 0 carries x's records, way 1 y's.
    std::pair<Running, Running> link(Library& x, Library& y, const std::shared_ptr<LivePipe>& pipe) {
        auto rx = start(x, std::make_unique<MemLink>(pipe, 0));
        auto ry = start(y, std::make_unique<MemLink>(pipe, 1));
        return {std::move(rx), std::move(ry)};
    }
};


TEST_F(LiveLink, FirstCopyThenAnEqualLibraryPushesNothing) {
    for (const char* id : {"c1", "c2", "c3"}) a.save(test::card(id, id));
    {
        auto pipe = std::make_shared<LivePipe>();
        auto [ra, rb] = link(a, b, pipe);
        ASSERT_TRUE(eventually([&] { return caught_up(a, b); })) << ends_of(*pipe, {&ra, &rb});
        EXPECT_EQ(b.cards(), 3);
        const auto ea = ra.finish();
        const auto eb = rb.finish();
        EXPECT_EQ(ea.error, std::nullopt);
        EXPECT_EQ(eb.error, std::nullopt);
        EXPECT_TRUE(ea.problems.empty() && eb.problems.empty());
    }
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "pics") == 1 && pipe->count(1, "pics") == 1; }))
        << ends_of(*pipe, {&ra, &rb});
    std::this_thread::sleep_for(200ms);  // what either would push has had many turns to go
    EXPECT_EQ(pipe->count(0, "push"), 0u);
    EXPECT_EQ(pipe->count(1, "push"), 0u);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, SeventyPushesMergeAsSixtyFourAndSix) {
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    for (int i = 0; i < 70; ++i) a.save(test::card("c" + std::to_string(100 + i), "Card"));
    const std::size_t before = b.events.applied_sizes().size();
    auto pipe = std::make_shared<LivePipe>();
    // a's pushes queue unseen until all seventy are out, so b finds them waiting at once.
    pipe->hold_pushes(0, true);
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 70; })) << ends_of(*pipe, {&ra, &rb});
    pipe->hold_pushes(0, false);
    ASSERT_TRUE(eventually([&] { return b.cards() == 70 && b.events.applied_sizes().size() >= before + 2; }))
        << ends_of(*pipe, {&ra, &rb});
    std::this_thread::sleep_for(100ms);  // no third merge follows
    EXPECT_EQ(pipe->count(0, "push"), 70u);
    const auto sizes = b.events.applied_sizes();
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end()),
              (std::vector<std::size_t>{64, 6}));
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, APeerThatClosesMidBatchHasItsBatchMergedFirst) {
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    for (const char* id : {"c1", "c2", "c3"}) a.save(test::card(id, id));
    auto pipe = std::make_shared<LivePipe>();
    pipe->hold_pushes(0, true);
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 3; })) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);  // a's end closes its side behind the pushes
    EXPECT_EQ(pipe->count(0, "push"), 3u);
    pipe->hold_pushes(0, false);
    ASSERT_EQ(rb.end.wait_for(20s), std::future_status::ready) << ends_of(*pipe, {&rb});
    const auto end = rb.end.get();
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(b.cards(), 3);
}

TEST_F(LiveLink, AMergeWaitsForTheBackupSlotOnTheVaultItStartedWith) {
    struct Case {
        const char* what;
        bool slot_taken;  // a backup holds the slot; the session is stopped while it waits
        bool root_moved;  // the open vault's folder changes once the session runs
        std::string error;
    };
    const Case cases[] = {
        {"slot taken, then stopped", true, false, "A backup or restore is already running."},
        {"another vault open", false, true, "The open vault changed, so this sync session ended."},
    };
    a.save(test::card("c1", "Alice"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = b.root.get();
        std::optional<library::BackupJob::Claim> backup;
        if (c.slot_taken) backup.emplace(b.job.take());
        auto pipe = std::make_shared<LivePipe>();
        pipe->hold_pushes(0, true);
        auto [ra, rb] = link(a, b, pipe);
        ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 1; }));
        if (c.root_moved) b.root.set(b.home.path());
        pipe->hold_pushes(0, false);
        // Once b has taken a push its batch is in the guard: stopped there, or ended by itself.
        ASSERT_TRUE(eventually([&] { return pipe->taken(0, "push") >= 1; })) << ends_of(*pipe, {&ra, &rb});
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(b.has_card("c1"));
        const auto end = rb.finish();
        EXPECT_EQ(end.error, c.error);
        ra.finish();
        b.root.set(folder);
    }
}

TEST_F(LiveLink, ALeasedItemWaitsUntilItsLeaseLapses) {
    a.save(test::card("c1", "Alice"));
    storage::vode_save(a.root, a.v.vault, a.db,
                       Json{{"id", "v1"}, {"card_id", "c1"}, {"title", "Chat"},
                            {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}
                           .dump());
    // The chat is open on b's phone for 90 s.
    const auto until = b.clock.now() + 90s;
    b.leased = [&](std::string_view kind, std::string_view item) {
        return kind == "vode" && item == "v1" && b.clock.now() < until;
    };
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return b.has_card("c1"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sync::sync_items_read(b.db, "vode", "v1"));
    EXPECT_FALSE(b.copied(a));
    b.clock.advance(91s);
    EXPECT_TRUE(eventually([&] { return sync::sync_items_read(b.db, "vode", "v1").has_value(); }));
    EXPECT_TRUE(eventually([&] { return b.copied(a).has_value(); }));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM chats WHERE id='v1'"), 1);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}


// The other end played by the test: it shakes hands as `lib`, sends what it is told and reads
// what the session sends.
struct Scripted {
    std::shared_ptr<sync::PeerSession> s;
    core::Runtime& rt;

    template <class T>
    T run(core::Task<T> task) {
        auto out = std::make_shared<std::promise<T>>();
        auto done = out->get_future();
        rt.spawn_on(rt.make_strand(), "scripted", into(std::move(task), out));
        return done.get();
    }
    static core::Task<bool> send_task(std::shared_ptr<sync::PeerSession> s, std::string kind, Json body) {
        auto send = sync::record_seal_next(s, std::move(kind), std::move(body));
        co_await std::move(send);
        co_return true;
    }
    void send(const std::string& kind, Json body) { run(send_task(s, kind, std::move(body))); }
    // The next message the session sent: (kind, body).
    static core::Task<std::pair<std::string, Json>> next_task(std::shared_ptr<sync::PeerSession> s) {
        while (s->queue.empty()) {
            auto receive = s->link->receive();
            auto record = co_await std::move(receive);
            if (!record) co_return std::pair<std::string, Json>{"", nullptr};
            auto take = sync::records_receive(s, std::move(*record));
            co_await std::move(take);
        }
        auto [kind, text] = std::move(s->queue.front());
        s->queue.pop_front();
        co_return std::pair<std::string, Json>{kind, Json::parse(std::string(text.begin(), text.end()))};
    }
    std::pair<std::string, Json> next() { return run(next_task(s)); }
    std::pair<std::string, Json> next_of(const std::string& kind) {
        for (;;) {
            auto m = next();
            if (m.first == kind || m.first.empty()) return m;
        }
    }
    void close() { s->link.reset(); }
};

Scripted scripted(core::Runtime& rt, Library& lib, std::unique_ptr<sync::PeerLink> link) {
    Scripted p{std::make_shared<sync::PeerSession>(sync::PeerServices{rt, lib.db, lib.v.vault, lib.state.devices},
                                                   std::move(link)),
               rt};
    p.run(sync::peer_session_start(p.s, lib.keys(), lib.id));
    return p;
}

const Json kEmptyManifest = {{"proto", 3}, {"entries", Json::array()}};


TEST_F(LiveLink, ThePeersFaultsEndTheSessionWithTheirTexts) {
    const std::string version = "The other device runs another version of sync. Update Qel Vevu on both.";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Json>> sent;
        bool gap;  // the last record follows one that never came
        std::string error;
    };
    Json long_history = {{"kind", "card"}, {"id", "c1"}, {"ver", 1}, {"hash", "h"}, {"at", 5}, {"device", b.id.id}};
    for (int i = 0; i < 33; ++i) long_history["history"].push_back("h" + std::to_string(i));
    const std::vector<Case> cases = {
        {"proto 3.0", {{"manifest", {{"proto", 3.0}, {"entries", Json::array()}}}}, false, version},
        {"proto as text", {{"manifest", {{"proto", "3"}, {"entries", Json::array()}}}}, false, version},
        {"no proto", {{"manifest", {{"entries", Json::array()}}}}, false, version},
        {"another proto", {{"manifest", {{"proto", 4}, {"entries", Json::array()}}}}, false, version},
        {"unknown kind", {{"manifest", kEmptyManifest}, {"gossip", Json::object()}}, false,
         "The other device sent a gossip record in a live session."},
        {"damaged push", {{"manifest", kEmptyManifest}, {"push", {{"entry", {{"kind", "card"}}}, {"body", nullptr}}}}, false,
         "a damaged change: missing field `id`"},
        {"push without an entry", {{"manifest", kEmptyManifest}, {"push", {{"body", nullptr}}}}, false,
         "a damaged change: missing field `entry`"},
        {"a longer history than the ledger keeps",
         {{"manifest", kEmptyManifest}, {"push", {{"entry", long_history}, {"body", nullptr}}}}, false,
         "a damaged change: invalid length 33, expected at most 32 elements"},
        {"damaged manifest", {{"manifest", {{"proto", 3}, {"entries", {{{"kind", "card"}, {"id", "c1"}}}}}}}, false,
         "missing field `ver`"},
        {"manifest without entries", {{"manifest", {{"proto", 3}}}}, false, "missing field `entries`"},
        {"missing record", {{"manifest", kEmptyManifest}, {"pics", {{"names", Json::array()}}}}, true,
         "Records from the other device are missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pipe = std::make_shared<LivePipe>();
        auto ra = start(a, std::make_unique<MemLink>(pipe, 0));
        auto peer = scripted(rt, b, std::make_unique<MemLink>(pipe, 1));
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            if (c.gap && i + 1 == c.sent.size()) {
                // One record is lost on the way; the one after it waits for it in vain.
                pipe->lose(1, [&] { peer.send("pics", {{"names", Json::array()}}); });
            }
            peer.send(c.sent[i].first, c.sent[i].second);
        }
        peer.close();
        ASSERT_EQ(ra.end.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ra.end.get().error, c.error);
    }
}

TEST_F(LiveLink, ALibraryThatDoesNotSyncEndsTheSessionAtOnce) {
    Library lone;
    auto pipe = std::make_shared<LivePipe>();
    auto r = start(lone, std::make_unique<MemLink>(pipe, 0));
    ASSERT_EQ(r.end.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.end.get().error, "Sync is off for this vault.");
    EXPECT_EQ(pipe->count(0, "hello"), 0u);  // nothing was sent
    EXPECT_EQ(lone.state.live_sessions.load(), 0);
}

TEST_F(LiveLink, PicturesAreAskedForSixteenAtATimeAndAFailedWriteTwiceMore) {
    auto pipe = std::make_shared<LivePipe>();
    auto rb = start(b, std::make_unique<MemLink>(pipe, 0));
    auto peer = scripted(rt, a, std::make_unique<MemLink>(pipe, 1));
    Json names = Json::array({Json::array({"bad", 3})});
    for (int i = 1; i < 20; ++i) names.push_back(Json::array({"p" + std::to_string(10 + i), 3}));
    peer.send("manifest", kEmptyManifest);
    peer.send("pics", {{"names", names}});
    std::vector<std::size_t> asks;
    for (;;) {
        const auto [kind, body] = peer.next_of("want_pics");
        ASSERT_EQ(kind, "want_pics");
        asks.push_back(body["names"].size());
        for (const auto& n : body["names"]) {
            const std::string name = n.get<std::string>();
            peer.send("pic", name == "bad" ? Json{{"name", name}, {"b64", "@@@"}}
                                           : Json{{"name", name}, {"b64", core::base64_encode(std::vector<std::uint8_t>{0x89, 0x50, 0x4e, 0x47})}});
        }
        if (asks.size() == 3) break;
    }
    EXPECT_EQ(asks, (std::vector<std::size_t>{16, 5, 1}));
    std::this_thread::sleep_for(200ms);  // no fourth request for the picture that failed three times
    peer.close();
    ASSERT_EQ(rb.end.wait_for(20s), std::future_status::ready);
    const auto end = rb.end.get();
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(end.problems, (std::vector<std::string>{"picture bad: a damaged picture"}));
    EXPECT_TRUE(std::filesystem::exists(b.images_folder() + "/p11.img"));
    EXPECT_FALSE(std::filesystem::exists(b.images_folder() + "/bad.img"));
}

TEST_F(LiveLink, ArtChangedWhileLinkedIsAskedForAndArrives) {
    const auto art = [](const std::string& rest) {
        return "data:image/png;base64," + core::base64_encode(core::as_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + rest));
    };
    a.save(test::card("c1", "Painted"));
    storage::card_image_set(a.images, a.v.vault, a.db, "c1", art("first"), true, false);
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    const auto b_art = [&] { return storage::card_image_get(b.images, b.v.vault, b.db, "c1"); };
    ASSERT_TRUE(eventually([&] { return caught_up(a, b) && b_art() == art("first"); })) << ends_of(*pipe, {&ra, &rb});
    // The new art's push replaces b's picture, which b then has to ask for: the session's
    // picture lists were exchanged when it began.
    storage::card_image_set(a.images, a.v.vault, a.db, "c1", art("second"), true, true);
    EXPECT_TRUE(eventually([&] { return b_art() == art("second"); }, 5s)) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, ASaveReachesThePeerAndGoesOnToAThirdDevice) {
    auto ab = std::make_shared<LivePipe>();
    auto ac = std::make_shared<LivePipe>();
    auto [ra_b, rb] = link(a, b, ab);
    auto [ra_c, rc] = link(a, c, ac);
    ASSERT_TRUE(eventually([&] { return b.copied(a) && c.copied(a); }))
        << ends_of(*ab, {&ra_b, &rb}) << ends_of(*ac, {&ra_c, &rc});
    // The first copies' pushes, forwarded on to the third device, have all gone.
    auto settled = [&] {
        const std::size_t x = ab->count(0, "push"), y = ac->count(1, "push");
        std::this_thread::sleep_for(150ms);
        return x == ab->count(0, "push") && y == ac->count(1, "push");
    };
    ASSERT_TRUE(eventually(settled));
    const std::size_t a_to_b = ab->count(0, "push"), c_to_a = ac->count(1, "push");
    b.save(test::card("c7", "Saved on b"));
    EXPECT_TRUE(eventually([&] { return a.has_card("c7"); }, 5s));
    EXPECT_TRUE(eventually([&] { return c.has_card("c7"); }, 5s));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM cards WHERE id='c7'"), 1);
    std::this_thread::sleep_for(150ms);  // many turns for a push back
    // No device sends the save back to the one it came from.
    EXPECT_EQ(ab->count(0, "push"), a_to_b);
    EXPECT_EQ(ac->count(1, "push"), c_to_a);
    for (auto* r : {&ra_b, &rb, &ra_c, &rc}) EXPECT_EQ(r->finish().error, std::nullopt);
}

}  // namespace live_session_test

namespace live_session_test {

// Both continue one chat; the device whose version loses (the higher id) was saved where no
// live push saw it, so its version reaches the other only as the branch its merge made.
TEST_F(LiveLink, ABranchAMergeMadeGoesBackToTheDeviceWhoseVersionWon) {
    const auto chat = [](Library& lib, std::vector<std::string> lines) {
        Json messages = Json::array();
        for (auto& line : lines) messages.push_back({{"role", "user"}, {"content", std::move(line)}});
        storage::vode_save(lib.root, lib.v.vault, lib.db,
                           Json{{"id", "v"}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", messages}}.dump());
    };
    a.save(test::card("c1", "Alice"));
    chat(a, {"hi"});
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    Library& won = a.id.id < b.id.id ? a : b;
    Library& lost = a.id.id < b.id.id ? b : a;

    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    // Both manifests and picture lists taken: from here on only pushes carry changes.
    ASSERT_TRUE(eventually([&] {
        for (int way : {0, 1})
            if (pipe->taken(way, "manifest") != 1 || pipe->taken(way, "pics") != 1) return false;
        return true;
    })) << ends_of(*pipe, {&ra, &rb});
    const auto hook = lost.db.save_hook();
    lost.db.set_save_hook(nullptr);
    chat(lost, {"hi", "lost"});
    lost.db.set_save_hook(hook);
    chat(won, {"hi", "won"});

    const auto branch_on = [](Library& lib) -> std::optional<Json> {
        for (const auto& e : sync::ledger_rows_load(lib.db))
            if (e.kind == "vode" && e.id.starts_with("v~"))
                if (auto body = sync::sync_item_load_body(lib.db, lib.v.vault, "vode", e.id)) return body->body;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return branch_on(won) && a.ledger() == b.ledger(); }, 5s)) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ((*branch_on(won))["messages"].back()["content"], "lost");
    const auto main = sync::sync_item_load_body(lost.db, lost.v.vault, "vode", "v");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->body["messages"].back()["content"], "won");
    EXPECT_EQ(won.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason='fork' AND mine=0"), 1);
    EXPECT_EQ(lost.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason='fork' AND mine=1"), 1);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

}  // namespace live_session_test

namespace live_session_test {

// A card whose text is `bytes` of random base64: it hardly compresses.
Json noise_card(const std::string& id, std::size_t bytes) {
    std::vector<std::uint8_t> noise(bytes * 3 / 4);
    core::random_bytes(noise);
    return test::card(id, "Big", Json{{"description", core::base64_encode(noise)}});
}

// What a notes round does with another device's item: applies it, then announces it to the
// live sessions of the library.
void land_by_the_notes(Library& from, Library& to, const std::string& kind, const std::string& item) {
    sync::Incoming in;
    in.entry = sync::sync_items_read(from.db, kind, item).value().entry;
    auto body = sync::sync_item_load_body(from.db, from.v.vault, kind, item).value();
    in.body = std::move(body.body);
    in.times = body.times;
    const sync::ApplyCtx ctx{to.root.get(), to.id.id, to.db, to.v.vault, to.images, to.locks.of(to.root.get()), &to.state.pics};
    const auto outcome = sync::apply_entries(ctx, false, {in});
    ASSERT_EQ(outcome.applied.size(), 1u);
    sync::changed_here(to.state.live_channels, to.db, outcome.applied, nullptr);
}

sync::RoundCtx round_of(Library& lib, sync::TransportOpen open) {
    return sync::RoundCtx{lib.state, lib.locks, lib.v.vault, lib.db, lib.job, lib.root, lib.images, std::move(open),
                          {}, {}, [](std::string_view, std::string_view) { return false; }, [&lib] { return lib.id; },
                          lib.clock};
}

// An item the link cannot carry goes by the notes; when it lands there, the copy from the peer
// is complete. Without a way for the notes to go, the sender's status says the item is stuck.
TEST_F(LiveLink, AnItemTooLargeForTheLinkIsNoLongerWaitedForOnceItLandsByTheNotes) {
    a.save(noise_card("big", 40'000));
    a.save(test::card("c1", "Small"));
    auto pipe = std::make_shared<LivePipe>();
    auto ra = start(a, std::make_unique<MemLink>(pipe, 0, std::size_t{16} << 10));
    auto rb = start(b, std::make_unique<MemLink>(pipe, 1));
    ASSERT_TRUE(eventually([&] { return b.has_card("c1") && pipe->taken(0, "pics") == 1; })) << ends_of(*pipe, {&ra, &rb});
    // Only the large one is still wanted, and it does not come live.
    EXPECT_TRUE(eventually([&] { return b.state.live_pending.entries_pending(a.id.id) == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(b.has_card("big"));
    EXPECT_EQ(b.state.live_pending.entries_pending(a.id.id), 1u);
    EXPECT_FALSE(b.copied(a));

    // a has no sync folder and nobody signed in: its round finds no mailbox.
    const std::string stuck =
        "card big is too large for a live link, and without a sync folder or a signed-in account nothing else can carry it.";
    EXPECT_EQ(sync::sync_notes_round(round_of(a, {}), sync::RoundFlags{true, false, true, false}, true).transports, 0u);
    EXPECT_EQ(sync::sync_status_read(a.state, a.v.vault, a.db, a.root, std::nullopt)["problems"], Json::array({stuck}));
    // With a sync folder the notes carry it.
    test::TempFolder folder;
    const sync::FolderOpen open_folder = [&](vault::Vault&, db::Db&) -> std::shared_ptr<sync::SyncTransport> {
        return std::make_shared<sync::FolderMailbox>(std::filesystem::path(folder.path()) / "qel-sync" / "box");
    };
    EXPECT_EQ(sync::sync_notes_round(round_of(a, {open_folder}), sync::RoundFlags{true, false, true, false}, true).transports, 1u);
    EXPECT_EQ(sync::sync_status_read(a.state, a.v.vault, a.db, a.root, std::nullopt)["problems"], Json::array());

    ASSERT_NO_FATAL_FAILURE(land_by_the_notes(a, b, "card", "big"));
    EXPECT_TRUE(eventually([&] { return b.state.live_pending.entries_pending(a.id.id) == 0 && b.copied(a).has_value(); }, 5s))
        << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

}  // namespace live_session_test

namespace live_session_test {

// Two devices save one card apart; the third meets both and keeps the version that wins, which
// learns that it was kept over the other, and then one of the three deletes the card. A deletion
// made from the kept version knowing that covers the losing one (the third's, or the winner's once
// its link with the third taught it); the loser's own deletion knows nothing of the winner, which
// is kept against it. Links in turn bring all three to one library.
TEST_F(LiveLink, AnEditKeptAgainstADeletionReachesEveryDevice) {
    struct Case {
        const char* what;
        int deleter;       // 0 the winner, 1 the loser, 2 the third
        const char* left;  // the name the card keeps everywhere; none: deleted everywhere
    };
    const Case cases[] = {
        {"the winner deletes", 0, nullptr},
        {"the loser deletes", 1, "Saved where it won"},
        {"the third deletes", 2, nullptr},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        Library& won = a.id.id < b.id.id ? a : b;
        Library& lost = a.id.id < b.id.id ? b : a;
        const std::string k = "k" + std::to_string(one.deleter);
        won.save(test::card(k, "First"));
        ASSERT_NO_FATAL_FAILURE(settle(won, lost));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        won.save(test::card(k, "Saved where it won"));
        lost.save(test::card(k, "Saved where it lost"));
        // The third meets the losing version, then the winning one; the loser meets neither.
        ASSERT_NO_FATAL_FAILURE(settle(lost, c));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        ASSERT_EQ(sync::sync_items_read(c.db, "card", k)->entry.hash, sync::sync_items_read(won.db, "card", k)->entry.hash);

        Library& x = one.deleter == 0 ? won : one.deleter == 1 ? lost : c;
        library::card_delete(x.images, x.v.vault, x.db, k, false);
        const sync::ApplyCtx ctx{x.root.get(), x.id.id, x.db, x.v.vault, x.images, x.locks.of(x.root.get()), &x.state.pics};
        sync::ledger_touch(ctx, x.id.id, "card", k);
        ASSERT_TRUE(sync::sync_items_read(x.db, "card", k)->entry.deleted);

        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        ASSERT_NO_FATAL_FAILURE(settle(lost, c));
        ASSERT_NO_FATAL_FAILURE(settle(lost, won));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        for (Library* lib : {&won, &lost, &c}) {
            EXPECT_EQ(lib->ledger(), won.ledger());
            const auto body = sync::sync_item_load_body(lib->db, lib->v.vault, "card", k);
            ASSERT_EQ(body.has_value(), one.left != nullptr);
            if (body) {
                EXPECT_EQ(body->body["data"]["name"], one.left);
            }
        }
    }
}

}  // namespace live_session_test
