#pragma once
// Live sessions between libraries in one process: an in-memory link whose two directions keep
// their records (and can hold back pushes), the libraries of a group of three, and the waits a
// test runs sessions with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "live_library_fixture.hpp"
#include "support/task_promise.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/peer/peer_session.hpp"

namespace live_link_test {

using namespace ovik;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Records in both directions of one link, kept in memory. A direction can hold back its
// pushes (they queue, unseen by the receiver) until the test lets them through.
struct LivePipe {
    struct Way {
        std::deque<sync::SyncRecord> records;
        std::vector<std::string> kinds;  // every record's kind, in sending order
        std::vector<std::string> taken;  // the kinds the receiver has taken, in order
        std::vector<Json> bodies;        // filled by the scripted peer only
        std::size_t idle = 0;            // the receiver's waits of a turn that found nothing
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
            if (std::chrono::steady_clock::now() >= deadline) {
                if (limit.count() > 0) {
                    std::lock_guard lock(pipe_->mutex);
                    ++pipe_->ways[1 - out_].idle;
                }
                co_return Received{Received::Kind::NothingYet, {}};
            }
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

    explicit Library(const std::optional<std::string>& fixed_id = std::nullopt) : LiveLibrary(fixed_id) {}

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
    // The versions standing beside each row, by id.
    std::map<sync::StandingItem, std::set<std::string>> beside() {
        std::map<sync::StandingItem, std::set<std::string>> out;
        for (const auto& [item, entries] : sync::standing_beside_entries(db))
            for (const auto& e : entries) out[item].insert(sync::version_id(e));
        return out;
    }
};

// Each has the other's library copied and their ledgers agree on every item, also those the
// copy does not count (the devices' own entries), and on what stands beside each row: a later
// session between them pushes nothing.
inline bool caught_up(Library& x, Library& y) {
    return x.copied(y) && y.copied(x) && x.ledger() == y.ledger() && x.beside() == y.beside();
}

using test::into;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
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
inline std::string ends_of(LivePipe& pipe, std::initializer_list<Running*> runs) {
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

// One group of three devices of one library, each listing the others, and their sessions.
struct LiveGroup {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    Library a, b, c;

    // `ids`: the three devices' ids, where a test needs their order; else random ones.
    explicit LiveGroup(const std::array<std::optional<std::string>, 3>& ids = {}) : a(ids[0]), b(ids[1]), c(ids[2]) {
        sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
        test::live_group_join(a, b, "Laptop");
        test::live_group_join(a, c, "Phone");
        sync::roster_upsert(b.v.vault, b.db, {c.own_member()});
    }
    ~LiveGroup() { rt.shutdown(); }
    LiveGroup(const LiveGroup&) = delete;
    LiveGroup& operator=(const LiveGroup&) = delete;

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

struct LiveLink : ::testing::Test, LiveGroup {};

}  // namespace live_link_test
