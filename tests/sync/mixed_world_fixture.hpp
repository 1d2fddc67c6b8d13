#pragma once
// The mixed road: the devices of a round trio (three, or four) on one sync folder, of which two
// (the first two unless named) are also linked by a live session over an in-memory link for as
// long as the world lives, as a pair with a direct link is; every device runs folder rounds. The link's pushes wait
// on it until the test lets it carry them, so saves made on both sides before that race over the
// link, and what the pair's rounds wrote waits there as the program's would.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "live_link_fixture.hpp"
#include "round_trio_fixture.hpp"
#include "sync/live/live_session.hpp"

namespace ovik::test {

struct MixedWorld {
    RoundTrio g;
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    std::shared_ptr<live_link_test::LivePipe> pipe = std::make_shared<live_link_test::LivePipe>();
    live_link_test::Running first, second;
    std::string problem;  // why the link did not come up, if it did not
    std::string stuck;    // why the last carry() did not come to rest, if it did not
    bool linked = false;
    // The most pushes one carry() takes before the two count as pushing back and forth.
    static constexpr std::size_t kPushesMost = 500;

    // Copies of `start`'s devices, the pair linked once each has what the other had.
    explicit MixedWorld(const RoundTrio& start, std::pair<std::size_t, std::size_t> pair = {0, 1})
        : g(RoundTrio::CopyOf{start}) {
        link(pair);
    }
    ~MixedWorld() {
        unlink();
        rt.shutdown();
    }
    // Links another pair in place of the one linked, once each has what the other had (what the
    // first link carries between them then goes at once); `problem` says why not.
    void link(std::pair<std::size_t, std::size_t> pair) {
        unlink();
        pipe = std::make_shared<live_link_test::LivePipe>();
        first = run(pair.first, 0);
        second = run(pair.second, 1);
        linked = true;
        const auto copied = [this](std::size_t i, std::size_t peer) {
            return sync::sync_state_fetch(g.dev[i]->d.db, "copied:" + g.dev[peer]->d.me.id).has_value();
        };
        const auto [x, y] = pair;
        if (!live_link_test::eventually([&] { return ended() || (copied(x, y) && copied(y, x)); }, std::chrono::seconds(20)))
            problem = "the live pair never linked" + live_link_test::ends_of(*pipe, {&first, &second});
        else if (ended())
            problem = "the live pair's link ended" + live_link_test::ends_of(*pipe, {&first, &second});
        pipe->hold_pushes(0, true);
        pipe->hold_pushes(1, true);
    }
    void unlink() {
        if (!linked) return;
        first.stop->store(true);
        second.stop->store(true);
        first.end.wait_for(std::chrono::seconds(20));
        second.end.wait_for(std::chrono::seconds(20));
        linked = false;
    }
    MixedWorld(const MixedWorld&) = delete;
    MixedWorld& operator=(const MixedWorld&) = delete;

    bool ended() const {
        return first.end.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               second.end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // The link carries what waits on it until both sessions have nothing left to send or take:
    // each has waited two turns for the other since the last record went either way. The pushes
    // it carried; none when it did not get there, and `stuck` says why: a session ended, the two
    // kept pushing (more pushes than a round's changes could need), or no rest within two minutes.
    std::optional<std::size_t> carry() {
        const auto pushes = [this] { return pipe->count(0, "push") + pipe->count(1, "push"); };
        const auto before = pushes();
        pipe->hold_pushes(0, false);
        pipe->hold_pushes(1, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool quiet = false;
        stuck.clear();
        while (!quiet && stuck.empty()) {
            if (ended()) stuck = "a session ended";
            else if (pushes() - before > kPushesMost) stuck = "the two keep pushing";
            else if (std::chrono::steady_clock::now() > deadline) stuck = "no rest within two minutes";
            if (!stuck.empty()) break;
            std::size_t sent = 0, idle0 = 0, idle1 = 0;
            {
                std::lock_guard lock(pipe->mutex);
                sent = pipe->ways[0].kinds.size() + pipe->ways[1].kinds.size();
                idle0 = pipe->ways[0].idle;
                idle1 = pipe->ways[1].idle;
            }
            live_link_test::eventually(
                [&] {
                    std::lock_guard lock(pipe->mutex);
                    return pipe->ways[0].idle >= idle0 + 2 && pipe->ways[1].idle >= idle1 + 2;
                },
                std::chrono::seconds(10));
            std::lock_guard lock(pipe->mutex);
            quiet = pipe->ways[0].kinds.size() + pipe->ways[1].kinds.size() == sent && pipe->ways[0].records.empty() &&
                    pipe->ways[1].records.empty() && pipe->ways[0].idle >= idle0 + 2 && pipe->ways[1].idle >= idle1 + 2;
        }
        pipe->hold_pushes(0, true);
        pipe->hold_pushes(1, true);
        if (!quiet) return std::nullopt;
        return pushes() - before;
    }
    // Why carry() did not get there, and what the link carried.
    std::string link_state() { return (stuck.empty() ? std::string() : "\nthe link: " + stuck) + live_link_test::ends_of(*pipe, {}); }

    // The link's carrying (what waits on it goes first, as a live push does) and folder rounds
    // of every device, pass after pass, until one pass moves nothing: no push, nothing posted,
    // nothing applied. False when `limit` passes each still moved something or the link failed.
    bool settle(int limit) {
        for (int pass = 0; pass < limit; ++pass) {
            const auto before = posted(g);
            for (auto& d : g.dev) d->applied.clear();
            const auto carried = carry();
            if (!carried) return false;
            for (std::size_t i : pass_order(g)) g.round(i);
            bool quiet = posted(g) == before && *carried == 0;
            for (auto& d : g.dev) quiet = quiet && d->applied.empty();
            if (quiet) return true;
        }
        return false;
    }

private:
    sync::LiveServices services(RoundDevice& dev) {
        return sync::LiveServices{.rt = rt, .state = dev.state, .locks = dev.locks, .vault = dev.d.vault, .db = dev.d.db,
                                  .job = dev.job, .root = dev.d.root, .images = dev.d.images,
                                  .leased = [](std::string_view, std::string_view) { return false; },
                                  .identity = [&dev] { return dev.d.me; },
                                  .scope = [](db::Db&) { return std::optional<std::string>(); }, .events = nullptr,
                                  .clock = core::system_clock(), .turn = std::chrono::milliseconds(5)};
    }
    // Device i's session on its end of the link (way `out` carries its records).
    live_link_test::Running run(std::size_t i, int out) {
        live_link_test::Running r;
        auto done = std::make_shared<std::promise<sync::LiveEnd>>();
        r.end = done->get_future();
        auto link = std::make_unique<live_link_test::MemLink>(pipe, out);
        rt.spawn_on(rt.make_strand(), "live",
                    live_link_test::into(sync::live_session_run(services(*g.dev[i]), std::move(link), r.stop, nullptr), done));
        return r;
    }
};

}  // namespace ovik::test
