/*
 * Decides what the next round is for by comparing the current time with the timers in the schedule
 * state, and moves those timers in the same step. Marks for local edits and lobby grants feed that
 * state from outside the loop, so each entry point takes its mutex. Asking twice is therefore not
 * neutral: the first answer uses up what was due.
 */
#include "sync/round/schedule_rules.hpp"

#include <algorithm>
#include <optional>

namespace ovik::sync {
namespace {

// Expects the caller to hold the mutex. Clearing `pending` makes one post cover all edits marked
// so far.
void post_now(SyncSchedule& sc, std::int64_t t, RoundFlags& f) {
    sc.pending = false;
    sc.last_post = t;
    f.post = true;
}

void screen_refresh(SyncSchedule& sc, std::int64_t t, RoundFlags& f) {
    if (sc.screen_open && t - sc.last_screen >= kScreenRefreshMs) {
        sc.last_screen = t;
        f.screen = true;
    }
}

}  // namespace

RoundFlags schedule_decide(SyncSchedule& sc, SyncSignal s, std::int64_t t, std::uint64_t live_copies,
                           std::uint64_t lobby_waiting, std::size_t roster) {
    std::lock_guard hold(sc.mu);
    RoundFlags f;
    // Zero means no watch. A grant at 1'000'000 with 3 members sets a target of 4 and an end of
    // 2'200'000; whichever is reached first ends it.
    if (sc.granted_until != 0 && (t >= sc.granted_until || roster >= sc.granted_roster)) sc.granted_until = 0;
    switch (s) {
        case SyncSignal::Wake:
            sc.step = 0;
            sc.idle_due = t + kIdleSteps[0];
            sc.last_check = t;
            f.check = true;
            screen_refresh(sc, t, f);
            post_now(sc, t, f);
            break;
        case SyncSignal::Away:
        case SyncSignal::Closing:
            screen_refresh(sc, t, f);
            if (s == SyncSignal::Closing || (sc.pending && t - sc.last_post >= kAwayPostMs)) post_now(sc, t, f);
            break;
        case SyncSignal::Focus:
        case SyncSignal::Timeout: {
            bool due = false;
            bool advance = false;
            if (s == SyncSignal::Focus) {
                sc.step = 0;
                sc.idle_due = t + kIdleSteps[0];
                // While live copies merge, idle checks pause but `idle_due` stays, so an overdue
                // check runs on the first timeout after they finish.
                due = t - sc.last_check >= kFocusCheckMs;
            } else if (live_copies == 0) {
                due = sc.idle_due > 0 && t >= sc.idle_due;
                advance = due;
            }
            // The device let in waits for a member to list it before any live link takes it.
            if (s == SyncSignal::Timeout && sc.granted_until != 0) due = true;
            screen_refresh(sc, t, f);
            // Both gaps must pass. With a post at 100'000 and an edit at 390'000, the post gap
            // ends at 400'000 but the edit settles only at 420'000.
            if (sc.pending && t - sc.last_change >= kEditSettleMs && t - sc.last_post >= kPostSettleMs) post_now(sc, t, f);
            if (due) {
                sc.last_check = t;
                f.check = true;
                if (advance) {
                    // Caps at the last index of `kIdleSteps`. After a wake at 0, checks fall due
                    // at 300'000, 1'200'000 and 3'000'000 if timeouts land exactly, then every 30
                    // minutes.
                    sc.step = std::min(sc.step + 1, 2U);
                    sc.idle_due = t + kIdleSteps[sc.step];
                }
            }
            break;
        }
    }

    // The lobby: how long since the last turn asks for another, if any does.
    std::optional<std::int64_t> wait;
    switch (s) {
        case SyncSignal::Timeout:
            if (lobby_waiting > 0)
                wait = 0;
            else if (sc.focused || sc.screen_open)
                wait = 60'000;
            break;
        case SyncSignal::Wake:
            sc.focused = true;
            wait = 0;
            break;
        case SyncSignal::Focus:
            sc.focused = true;
            wait = 20'000;
            break;
        case SyncSignal::Away:
            sc.focused = false;
            break;
        case SyncSignal::Closing:
            break;
    }
    // An unset `wait` asks for no turn, while 0 asks for one at once.
    if (wait && t - sc.last_lobby >= *wait) {
        sc.last_lobby = t;
        f.lobby = true;
    }
    return f;
}

void sync_grant_watch(SyncSchedule& sc, std::int64_t now, std::size_t roster) {
    std::lock_guard hold(sc.mu);
    const bool watching = sc.granted_until != 0 && now < sc.granted_until;
    // Grants during a watch add up: from 3 members, two grants give a target of 5. Restarting from
    // the roster would give 4 and end the watch when only one had been listed.
    sc.granted_roster = (watching ? sc.granted_roster : roster) + 1;
    sc.granted_until = now + kGrantWatchMs;
}

bool sync_grant_watching(SyncSchedule& sc) {
    std::lock_guard hold(sc.mu);
    return sc.granted_until != 0;
}

void sync_local_change_mark(SyncSchedule& sc, std::int64_t now) {
    std::lock_guard hold(sc.mu);
    sc.pending = true;
    // Each further edit restarts the settling time, so a burst is announced together.
    sc.last_change = now;
    sc.step = 0;
    sc.idle_due = now + kIdleSteps[0];
}

}  // namespace ovik::sync
