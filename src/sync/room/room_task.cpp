/*
 * Decides whether a relay room is needed and runs the single task that serves it. The check
 * reserves the room by setting room_vault, and the task then tries to join a room, hosts one if
 * there is none, and joins again if its own was replaced. When it ends, for whatever reason, it
 * gives the reservation back, and a failure also sets the time before which unforced checks do
 * nothing.
 */
#include "sync/room/room_api.hpp"

#include <iostream>
#include <random>

#include "core/error.hpp"
#include "multiplayer/relay/relay_host_open.hpp"
#include "sync/room/room_host.hpp"
#include "sync/room/room_link.hpp"
#include "sync/room/room_session.hpp"

namespace ovik::sync {
namespace {

using multiplayer::RelayErr;
using multiplayer::RelayWs;

constexpr std::int64_t kPauseMs = 120'000;
constexpr std::int64_t kDialAgeMs = 35'000;
constexpr int kAttempts = 4;

// Words of refusal not listed here, and failures that are not refusals, get the general sentence.
std::string relay_sentence(const RelayErr& e) {
    if (e.refused) {
        if (e.text == "cap") return kRoomCapText;
        if (e.text == "slow_down") return "Qel asked this device to wait before opening another sync room.";
        if (e.text == "unverified") return "Verify your Qel Vevu account's email to sync through Qel.";
    }
    return "Qel could not be reached for syncing.";
}

std::chrono::milliseconds replaced_pause(const RoomTiming& timing) {
    if (timing.replaced_pause) return timing.replaced_pause();
    thread_local std::mt19937 gen{std::random_device{}()};
    // Between 2 and just under 8 seconds, drawn at random, so devices replaced together do not all
    // dial again at the same moment. Each thread has its own generator, which therefore needs no
    // lock.
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(2'000, 7'999)(gen));
}

// Whether the room serves anyone: a candidate not live directly that has no fresh endpoint
// record, or whose last direct dial is old enough to have failed.
bool room_needed(const RoomCtx& ctx, const std::vector<RoomCandidate>& candidates, std::int64_t now) {
    for (const auto& c : candidates) {
        if (ctx.direct_live && ctx.direct_live(c.device)) continue;
        if (!c.fresh_record) return true;
        const auto last = ctx.direct_dial_last ? ctx.direct_dial_last(c.device) : std::nullopt;
        // With a dial at 65,000 the room is needed from 100,000 on, as 35,000 ms have then passed.
        // A device with a fresh record that was never dialled does not ask for the room yet.
        if (last && now - *last >= kDialAgeMs) return true;
    }
    return false;
}

// The room's attempts; a failure text, or nothing.
core::Task<std::optional<std::string>> room_driver(RoomCtx ctx, std::string vault, LiveStop stop) {
    auto derive = ctx.rt.run_blocking(ctx.keys);
    const RoomKeys keys = co_await std::move(derive);
    const std::string base = ctx.relay_base();
    // Only a Retry comes round again; a finished session, a refusal or any other end of hosting
    // leaves the loop. Using up all four attempts is not a failure, so it leaves no note and no
    // pause.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (room_stop_asked(ctx, stop, vault)) co_return std::nullopt;
        // Asked for in every attempt, since hosting may have lasted long since the previous one.
        auto take = ctx.rt.run_blocking(ctx.token);
        const std::string token = co_await std::move(take);
        auto dial = RelayWs::connect(base + "/v1/join/" + keys.room_id + "?c=" + keys.device,
                                     {{"authorization", "Bearer " + token}}, ctx.timing.connect);
        auto joined = co_await std::move(dial);
        if (auto* ws = std::get_if<RelayWs>(&joined)) {
            {
                std::lock_guard hold(ctx.state.mu);
                // Joining worked, so the note of an earlier failure no longer applies.
                ctx.state.last_note.reset();
            }
            auto link = room_link_new(ctx.rt, std::move(*ws), keys.group, keys.room_id, ctx.timing.ping);
            auto session = room_session(ctx, std::move(link), stop);
            co_await std::move(session);
            co_return std::nullopt;
        }
        const RelayErr& refused = std::get<RelayErr>(joined);
        // "no_room" is the one answer that leads to hosting; anything else is final for this task.
        if (!refused.refused || refused.text != "no_room") co_return relay_sentence(refused);
        auto open = multiplayer::relay_host_open(base + "/v1/host?kind=sync", keys.secret, token, ctx.timing.connect,
                                                 ctx.timing.first_message);
        auto got = co_await std::move(open);
        if (auto* err = std::get_if<RelayErr>(&got)) co_return relay_sentence(*err);
        room_hosting_set(ctx, true);
        auto wait = room_host_wait(ctx, std::move(std::get<multiplayer::HostOpened>(got).ws), keys, stop, vault);
        const HostOutcome out = co_await std::move(wait);
        if (out.end == HostEnd::Failed) co_return out.failure;
        if (out.end != HostEnd::Retry) co_return std::nullopt;
        // The pause gives the room that replaced this one time to stand, and the next attempt then
        // tries to join it.
        auto wait_more = room_pause(ctx, stop, replaced_pause(ctx.timing));
        co_await std::move(wait_more);
    }
    co_return std::nullopt;
}

// The arguments are copies because the coroutine outlives the check that spawned it; only the room
// state behind ctx is shared.
core::Task<void> room_task(RoomCtx ctx, std::string vault, LiveStop stop) {
    std::optional<std::string> failure;
    try {
        auto driver = room_driver(ctx, vault, stop);
        failure = co_await std::move(driver);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    {
        // The reservation, the hosting flag, the note and the pause change under one lock, so a
        // check cannot see the room free before the pause is set.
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
            // An early way out that spares the sign-in and roster work while a room task runs. The
            // lock is released before those callbacks.
            std::lock_guard hold(ctx.state.mu);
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
    // `force` skips the pause after a failure, but not the sign-in.
    if (!in || (!force && now < not_before)) return;
    if (!room_needed(ctx, candidates, now)) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard hold(ctx.state.mu);
        // Tested again because the lock was free in between: two checks may both pass the first
        // test, and only the one that gets here first may start a task.
        if (ctx.state.room_vault) return;
        ctx.state.room_vault = vault;
        ctx.state.hosting = false;
        // The state and the task share this flag, so room_stop_all can end the task.
        ctx.state.room_stop = stop;
    }
    ctx.rt.spawn_on(ctx.rt.make_strand(), "sync room", room_task(ctx, *vault, stop));
}

}  // namespace ovik::sync
