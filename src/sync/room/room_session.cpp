/*
 * Runs one live session over a room link from its entry in the room state to the note it leaves.
 * The session and a watcher run side by side and share one stop flag: the watcher sets it when the
 * room task or the program ends, and the session sets it when it is over, which in turn ends the
 * watcher. The entry is added before both start and erased after both have ended.
 */
#include "sync/room/room_session.hpp"

#include <algorithm>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "multiplayer/relay/relay_ws.hpp"

namespace ovik::sync {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

constexpr const char* kVaultChangedNote = "The open vault changed, so the Qel session ended.";

// Copies the room task's stop into the session's until the session's own is set.
core::Task<void> room_watcher(core::Runtime* rt, LiveStop parent, LiveStop own, std::chrono::milliseconds period) {
    net::steady_timer timer(co_await net::this_coro::executor);
    // Looks once per period, so a stop of the room task reaches the session up to one period late,
    // and the watcher itself ends equally late.
    while (!own->load()) {
        if ((parent && parent->load()) || rt->stopping()) own->store(true);
        timer.expires_after(period);
        co_await timer.async_wait(multiplayer::relay_await);
    }
}

// Turns an exception into a LiveEnd, so that the session's entry is still erased and the failure
// becomes a note.
core::Task<LiveEnd> live_guarded(LiveRun run, std::unique_ptr<PeerLink> link, LiveStop stop, PeerKnown known) {
    LiveEnd end;
    try {
        if (run) {
            auto task = run(std::move(link), stop, std::move(known));
            end = co_await std::move(task);
        }
    } catch (const std::exception& e) {
        end = live_end_failed(e);
    }
    // Without a run function the link was never handed on and is dropped here; after a move this
    // does nothing.
    link.reset();
    // Without this the watcher would keep looping after a session that ended by itself, and
    // room_session would never return.
    stop->store(true);
    co_return end;
}

}  // namespace

void room_session_noted(RoomState& state, const LiveEnd& end) {
    std::optional<std::string> note;
    if (end.error) {
        if (end.vault_changed) {
            note = kVaultChangedNote;
        } else {
            std::cerr << "[sync] room session: " << *end.error << "\n";
            note = *end.error;
        }
    } else if (!end.problems.empty()) {
        std::string text = "Some items did not sync: ";
        for (std::size_t i = 0; i < end.problems.size(); ++i) text += (i ? ", " : "") + end.problems[i];
        note = std::move(text);
    }
    // An end with nothing to tell leaves an earlier note as it is.
    if (!note) return;
    std::lock_guard hold(state.mu);
    state.last_note = std::move(note);
}

core::Task<void> room_session(RoomCtx ctx, std::unique_ptr<PeerLink> link, LiveStop parent) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t id = 0;
    {
        std::lock_guard hold(ctx.state.mu);
        // The entry is found again by this number, since other sessions may come and go in the
        // list meanwhile and shift its position.
        id = ctx.state.next_session_id++;
        ctx.state.sessions.push_back(RoomSessionEntry{std::nullopt, {}, stop, id});
    }
    RoomState* state = &ctx.state;
    PeerKnown known = [state, id, stop, direct_live = ctx.direct_live, raise = ctx.raise_direct](const std::string& device,
                                                                                                 const std::string& name) {
        {
            // Held for the entry alone and released before the callbacks below, so they do not run
            // under the state's mutex.
            std::lock_guard hold(state->mu);
            for (auto& s : state->sessions)
                if (s.id == id) {
                    s.peer_device = device;
                    s.peer_name = name;
                }
        }
        // The direct link serves a device it reaches.
        if (direct_live && direct_live(device)) stop->store(true);
        if (raise) raise();
    };
    auto watcher = room_watcher(&ctx.rt, parent, stop, ctx.timing.watcher);
    auto live = live_guarded(ctx.live_run, std::move(link), stop, std::move(known));
    LiveEnd end = co_await (std::move(watcher) && std::move(live));
    {
        std::lock_guard hold(ctx.state.mu);
        std::erase_if(ctx.state.sessions, [id](const RoomSessionEntry& s) { return s.id == id; });
    }
    room_session_noted(ctx.state, end);
    if (ctx.raise_direct) ctx.raise_direct();
}

}  // namespace ovik::sync
