/*
 * Decides whether a vault's devices need a relay room and runs at most one at a time per
 * RoomState. sync_room_check claims room_vault under the mutex and spawns room_task, whose driver
 * first tries to join a room and hosts one itself when the relay has none. While hosting, a reader
 * queues control messages and a serving loop turns each validly named connection into a task with
 * its own session. Between waits the code asks the shared stop flag, the runtime and the vault's
 * identity whether to go on. At its end the task releases the claim, and a failure also holds back
 * unforced checks for a while.
 */
#include <algorithm>
#include <deque>
#include <iostream>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "multiplayer/relay/relay_control.hpp"
#include "multiplayer/relay/relay_host_open.hpp"
#include "sync/room/room_api.hpp"
#include "sync/room/room_link.hpp"
#include "sync/room/room_session.hpp"

namespace ovik::sync {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using multiplayer::relay_await;
using multiplayer::RelayErr;
using multiplayer::RelayWs;

constexpr const char* kCapText = "Today's sync allowance through Qel is used up; it starts again tomorrow.";
constexpr std::int64_t kPauseMs = 120'000;
constexpr std::int64_t kDialAgeMs = 35'000;
constexpr int kAttempts = 4;

// Only a refusal has its code looked up; an unlisted code and a plain connection failure both end
// in the general sentence.
std::string relay_sentence(const RelayErr& e) {
    if (e.refused) {
        if (e.text == "cap") return kCapText;
        if (e.text == "slow_down") return "Qel asked this device to wait before opening another sync room.";
        if (e.text == "unverified") return "Verify your Qel Vevu account's email to sync through Qel.";
    }
    return "Qel could not be reached for syncing.";
}

// Comparing the optional with the name covers a closed vault as well as a switched one, since an
// empty optional never equals a string.
bool stop_asked(const RoomCtx& ctx, const LiveStop& stop, const std::string& vault) {
    if (stop->load() || ctx.rt.stopping()) return true;
    return !ctx.vault_identity || ctx.vault_identity() != vault;
}

// Sleeps in short steps, so a stop ends the pause.
core::Task<void> pause(RoomCtx ctx, LiveStop stop, std::chrono::milliseconds total) {
    net::steady_timer timer(co_await net::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + total;
    // A change of vault does not shorten the pause, so callers ask stop_asked before they dial
    // again.
    while (std::chrono::steady_clock::now() < until && !stop->load() && !ctx.rt.stopping()) {
        // The last step is cut to what is left: 600 ms takes steps of about 250, 250 and 100 ms.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                          until - std::chrono::steady_clock::now()));
        co_await timer.async_wait(relay_await);
    }
}

std::chrono::milliseconds replaced_pause(const RoomTiming& timing) {
    if (timing.replaced_pause) return timing.replaced_pause();
    thread_local std::mt19937 gen{std::random_device{}()};
    // The spread makes it unlikely that two devices which replaced each other come back at the
    // same moment.
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(2'000, 7'999)(gen));
}

// Whether the room serves anyone: a candidate not live directly that has no fresh endpoint
// record, or whose last direct dial is old enough to have failed.
bool room_needed(const RoomCtx& ctx, const std::vector<RoomCandidate>& candidates, std::int64_t now) {
    for (const auto& c : candidates) {
        if (ctx.direct_live && ctx.direct_live(c.device)) continue;
        if (!c.fresh_record) return true;
        const auto last = ctx.direct_dial_last ? ctx.direct_dial_last(c.device) : std::nullopt;
        // With now at 100,000, a last dial at 65,000 is old enough and one at 65,001 is not; a
        // device with a fresh record that was never dialled does not call for a room.
        if (last && now - *last >= kDialAgeMs) return true;
    }
    return false;
}

void hosting_set(const RoomCtx& ctx, bool on) {
    {
        std::lock_guard hold(ctx.state.mu);
        ctx.state.hosting = on;
        if (on) ctx.state.last_note.reset();
    }
    // Called after the mutex is released: the mutex is not recursive, so a handler that locks the
    // state on this thread would otherwise hang.
    if (ctx.raise_direct) ctx.raise_direct();
}

// The host connection's control messages, read beside the host's wait.
struct HostConn {
    explicit HostConn(RelayWs w, core::IoStrand s) : ws(std::move(w)), signal(s) {}
    RelayWs ws;
    // Serves as a wake-up: a cancel ends the server's wait early, while running out means a quiet
    // interval.
    net::steady_timer signal;
    // This queue and `ended` need no lock, because reader and server run on the strand of
    // `signal`.
    std::deque<multiplayer::RelayCtl> ctls;
    bool ended = false;
};

core::Task<void> host_reader(std::shared_ptr<HostConn> h) {
    for (;;) {
        auto read = multiplayer::relay_read_frame(h->ws);
        multiplayer::RelayFrame f = co_await std::move(read);
        if (f.ended) break;
        if (!f.text) continue;
        if (auto ctl = multiplayer::relay_ctl_read(f.data)) {
            h->ctls.push_back(std::move(*ctl));
            h->signal.cancel();
        }
    }
    h->ended = true;
    h->signal.cancel();
}

// How a stay as host ended: Done leaves quietly, Failed carries a text for the note, Retry goes
// back to joining after a pause, and Rehost reopens the room inside host_wait and is never
// returned from it.
enum class HostEnd : std::uint8_t { Done, Failed, Retry, Rehost };
struct HostOutcome {
    HostEnd end = HostEnd::Done;
    std::string failure;
};

// Runs as a task of its own for each announced connection, so a slow dial or a long session does
// not hold up the host loop.
core::Task<void> room_accept(RoomCtx ctx, std::string url, RoomKeys keys, LiveStop parent) {
    auto dial = RelayWs::connect(std::move(url), {{"x-qel-room-key", keys.secret}}, ctx.timing.connect);
    auto conn = co_await std::move(dial);
    if (!std::holds_alternative<RelayWs>(conn)) co_return;  // a failed accept leaves no trace
    auto link = room_link_new(ctx.rt, std::get<RelayWs>(std::move(conn)), keys.group, keys.room_id, ctx.timing.ping);
    auto session = room_session(ctx, std::move(link), std::move(parent));
    co_await std::move(session);
}

// After `idle_ms` without sessions: whether the room still serves anyone. A failure throws.
core::Task<bool> still_needed(RoomCtx ctx) {
    auto look = ctx.rt.run_blocking([ctx] {
        bool in = false;
        try {
            in = ctx.signed_in && ctx.signed_in();
        } catch (const std::exception&) {
            // A session that cannot be read counts as signed out.
        }
        // A failure of candidates() is not caught here; it passes through the await to host_serve,
        // which then ends the room as failed.
        return std::make_pair(in, ctx.candidates ? ctx.candidates() : std::vector<RoomCandidate>{});
    });
    auto [in, candidates] = co_await std::move(look);
    if (!in) co_return false;
    // Looser than room_needed: record freshness and dial age do not count, so one member without a
    // live direct link keeps an open room going.
    co_return std::any_of(candidates.begin(), candidates.end(),
                          [&ctx](const RoomCandidate& c) { return !(ctx.direct_live && ctx.direct_live(c.device)); });
}

// Waiting as host on one connection until it ends.
core::Task<HostOutcome> host_serve(RoomCtx ctx, std::shared_ptr<HostConn> h, RoomKeys keys, LiveStop stop, std::string vault,
                                   std::shared_ptr<std::int64_t> last_activity) {
    std::optional<std::string> reason;
    HostOutcome out;
    // Wakes the wait when the runtime stops. A set stop flag or a changed vault has no such
    // wake-up and is noticed once the wait ends, by default within 5 seconds.
    core::CancelOnStop on_stop(ctx.rt.stop_token(), h->signal.get_executor(), [h] { h->signal.cancel(); });
    for (;;) {
        if (stop_asked(ctx, stop, vault)) break;
        // The queue is emptied before `ended` is looked at, so a closing reason that came just
        // ahead of the end still counts.
        if (!h->ctls.empty()) {
            multiplayer::RelayCtl ctl = std::move(h->ctls.front());
            h->ctls.pop_front();
            // The name becomes part of the accept URL, so a message whose name fails the check is
            // dropped.
            if (ctl.kind == "conn" && multiplayer::relay_conn_name_ok(ctl.conn)) {
                ctx.rt.spawn_on(ctx.rt.make_strand(), "sync room accept",
                                room_accept(ctx, ctx.relay_base() + "/v1/accept/" + keys.room_id + "/" + ctl.conn, keys, stop));
            } else if (ctl.kind == "closing") {
                reason = ctl.reason;
            }
            continue;
        }
        if (h->ended) {
            if (reason == "cap") {
                h->ws.close_socket();
                co_return HostOutcome{HostEnd::Failed, kCapText};
            }
            // "replaced" gives Retry and "expired" leaves Done; any other reason, or none because
            // the connection simply dropped, gives Rehost.
            if (reason == "replaced") out.end = HostEnd::Retry;
            else if (reason != "expired") out.end = HostEnd::Rehost;
            break;
        }
        h->signal.expires_after(ctx.timing.control_wait);
        auto [ec] = co_await h->signal.async_wait(relay_await);
        // `ec` is set when the wait was cancelled. The timer can also run out just as a message
        // arrives, when the cancel comes too late to set it, so the queue and `ended` are checked
        // as well.
        if (ec || !h->ctls.empty() || h->ended) continue;
        // Nothing came.
        bool any = false;
        {
            std::lock_guard hold(ctx.state.mu);
            any = !ctx.state.sessions.empty();
        }
        const std::int64_t now = ctx.now_ms();
        if (any) {
            *last_activity = now;
        } else if (now - *last_activity >= ctx.timing.idle_ms) {
            bool needed = false;
            try {
                auto check = still_needed(ctx);
                needed = co_await std::move(check);
            } catch (const std::exception& e) {
                out = HostOutcome{HostEnd::Failed, error_text(e)};
                break;
            }
            if (!needed) break;
            *last_activity = now;
        }
    }
    if (out.end != HostEnd::Rehost) {
        auto close = h->ws.close();
        co_await std::move(close);
    }
    // host_wait also waits for the reader, whose pending read must end; closing the socket sees to
    // that.
    h->ws.close_socket();
    co_return out;
}

core::Task<HostOutcome> host_wait(RoomCtx ctx, RelayWs first, RoomKeys keys, LiveStop stop, std::string vault) {
    // Shared by all connections of this stay, so a rehost does not restart the idle time.
    auto last_activity = std::make_shared<std::int64_t>(ctx.now_ms());
    RelayWs ws = std::move(first);
    HostOutcome out;
    for (;;) {
        auto h = std::make_shared<HostConn>(std::move(ws), ctx.rt.make_strand());
        auto reader = host_reader(h);
        auto serve = host_serve(ctx, h, keys, stop, vault, last_activity);
        // Both on the connection's strand, which the reader's signal shares.
        auto both = net::co_spawn(h->signal.get_executor(), std::move(reader) && std::move(serve), net::use_awaitable);
        out = co_await std::move(both);
        if (out.end != HostEnd::Rehost) break;
        auto wait = pause(ctx, stop, ctx.timing.rehost_pause);
        co_await std::move(wait);
        if (stop_asked(ctx, stop, vault)) {
            out = HostOutcome{};
            break;
        }
        // The room's key alone opens it again.
        auto open = multiplayer::relay_host_open(ctx.relay_base() + "/v1/host?kind=sync", keys.secret, std::nullopt,
                                                 ctx.timing.connect, ctx.timing.first_message);
        auto got = co_await std::move(open);
        if (!std::holds_alternative<multiplayer::HostOpened>(got)) {
            // The default outcome is Done without a text, so failing to reopen sets neither a note
            // nor the pause, and the next check may try again.
            out = HostOutcome{};
            break;
        }
        ws = std::move(std::get<multiplayer::HostOpened>(got).ws);
    }
    // Every normal way out of the loop passes here; after a thrown error room_task clears the mark
    // instead.
    hosting_set(ctx, false);
    co_return out;
}

// The room's attempts; a failure text, or nothing.
core::Task<std::optional<std::string>> room_driver(RoomCtx ctx, std::string vault, LiveStop stop) {
    auto derive = ctx.rt.run_blocking(ctx.keys);
    const RoomKeys keys = co_await std::move(derive);
    const std::string base = ctx.relay_base();
    // Only a Retry outcome leads to another round, all other paths return. Four such outcomes in a
    // row therefore end the task quietly, without a note.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (stop_asked(ctx, stop, vault)) co_return std::nullopt;
        // Asked for anew in each round, because a long stay as host may lie between two of them.
        auto take = ctx.rt.run_blocking(ctx.token);
        const std::string token = co_await std::move(take);
        auto dial = RelayWs::connect(base + "/v1/join/" + keys.room_id + "?c=" + keys.device,
                                     {{"authorization", "Bearer " + token}}, ctx.timing.connect);
        auto joined = co_await std::move(dial);
        // A room exists already, so this device takes part as a guest for one session and the task
        // then ends.
        if (auto* ws = std::get_if<RelayWs>(&joined)) {
            {
                std::lock_guard hold(ctx.state.mu);
                ctx.state.last_note.reset();
            }
            auto link = room_link_new(ctx.rt, std::move(*ws), keys.group, keys.room_id, ctx.timing.ping);
            auto session = room_session(ctx, std::move(link), stop);
            co_await std::move(session);
            co_return std::nullopt;
        }
        const RelayErr& refused = std::get<RelayErr>(joined);
        // "no_room" is the one refusal that leads on to hosting; the others end the task with
        // their sentence.
        if (!refused.refused || refused.text != "no_room") co_return relay_sentence(refused);
        auto open = multiplayer::relay_host_open(base + "/v1/host?kind=sync", keys.secret, token, ctx.timing.connect,
                                                 ctx.timing.first_message);
        auto got = co_await std::move(open);
        if (auto* err = std::get_if<RelayErr>(&got)) co_return relay_sentence(*err);
        hosting_set(ctx, true);
        auto wait = host_wait(ctx, std::move(std::get<multiplayer::HostOpened>(got).ws), keys, stop, vault);
        const HostOutcome out = co_await std::move(wait);
        if (out.end == HostEnd::Failed) co_return out.failure;
        if (out.end != HostEnd::Retry) co_return std::nullopt;
        auto wait_more = pause(ctx, stop, replaced_pause(ctx.timing));
        co_await std::move(wait_more);
    }
    co_return std::nullopt;
}

// Turns a returned failure text and a thrown exception into the same ending, so the claim is
// released either way; if room_vault stayed set, no later check could open a room.
core::Task<void> room_task(RoomCtx ctx, std::string vault, LiveStop stop) {
    std::optional<std::string> failure;
    try {
        auto driver = room_driver(ctx, vault, stop);
        failure = co_await std::move(driver);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    {
        std::lock_guard hold(ctx.state.mu);
        ctx.state.room_vault.reset();
        ctx.state.hosting = false;
        ctx.state.room_stop.reset();
        if (failure) {
            ctx.state.last_note = failure;
            // A failure at 1,000,000 holds unforced checks back until 1,120,000.
            ctx.state.not_before = ctx.now_ms() + kPauseMs;
        }
    }
    if (failure) std::cerr << "[sync] room: " << *failure << "\n";
    if (ctx.raise_direct) ctx.raise_direct();
}

}  // namespace

void sync_room_check(const RoomCtx& ctx, std::int64_t now, bool force) {
    std::optional<std::string> vault;
    bool in = false;
    std::vector<RoomCandidate> candidates;
    try {
        if (!ctx.may_open || !ctx.may_open()) return;
        vault = ctx.vault_identity ? ctx.vault_identity() : std::nullopt;
        if (!vault) return;
        {
            std::lock_guard hold(ctx.state.mu);
            // An early way out that spares the sign-in and roster look-ups; the claim itself is
            // decided further down.
            if (ctx.state.room_vault) return;
        }
        try {
            in = ctx.signed_in && ctx.signed_in();
        } catch (const std::exception&) {
            // A session that cannot be read counts as signed out.
        }
        candidates = ctx.candidates ? ctx.candidates() : std::vector<RoomCandidate>{};
    } catch (const std::exception&) {
        return;  // no roster: nothing to decide
    }
    std::int64_t not_before = 0;
    {
        std::lock_guard hold(ctx.state.mu);
        not_before = ctx.state.not_before;
    }
    // `force` skips the pause after a failure, but not the need to be signed in.
    if (!in || (!force && now < not_before)) return;
    if (!room_needed(ctx, candidates, now)) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard hold(ctx.state.mu);
        // Another check may have claimed the room while the look-ups ran without the mutex, so the
        // test is repeated and the claim made under one lock.
        if (ctx.state.room_vault) return;
        ctx.state.room_vault = vault;
        ctx.state.hosting = false;
        ctx.state.room_stop = stop;
    }
    ctx.rt.spawn_on(ctx.rt.make_strand(), "sync room", room_task(ctx, *vault, stop));
}

}  // namespace ovik::sync
