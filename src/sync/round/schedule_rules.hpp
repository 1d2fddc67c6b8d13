#pragma once
// What the schedule loop asks of the next round, from the signal that woke it (or its 15-second
// timeout) and the schedule state at that moment. The decision moves the state's timers.
#include <cstdint>

#include "sync/round/notes_round.hpp"
#include "sync/state/sync_schedule.hpp"

namespace ovik::sync {

enum class SyncSignal : std::uint8_t { Timeout = 0, Wake = 1, Focus = 2, Away = 3, Closing = 4 };

inline constexpr std::int64_t kIdleSteps[] = {300'000, 900'000, 1'800'000};
inline constexpr std::int64_t kFocusCheckMs = 60'000;
inline constexpr std::int64_t kScreenRefreshMs = 60'000;
inline constexpr std::int64_t kEditSettleMs = 30'000;
inline constexpr std::int64_t kAwayPostMs = 60'000;
// How long a device that let another in through the lobby reads notes at every timeout while
// waiting for the new device's record: the grant's own lifetime and the join's steps after it.
inline constexpr std::int64_t kGrantWatchMs = 1'200'000;

// The requests of the round for signal `s` at `now`; `live_copies` live copies are merging and
// `lobby_waiting` lobby requests wait for this device's answer.
// `roster` is the roster's member count, read only while a grant watch runs.
RoundFlags schedule_decide(SyncSchedule& schedule, SyncSignal s, std::int64_t now, std::uint64_t live_copies,
                           std::uint64_t lobby_waiting, std::size_t roster = 0);

// This device let a device in through the lobby at `now`, its roster holding `roster` members:
// the notes are read at every timeout until the roster lists every device let in during the
// watch (one more member each) or the watch lapses, 20 minutes after the last grant.
void sync_grant_watch(SyncSchedule& schedule, std::int64_t now, std::size_t roster);

// Whether a grant watch runs (the loop then reads the roster's size for the decision).
bool sync_grant_watching(SyncSchedule& schedule);

// Saving local items made new ledger entries: they wait to be announced, and idle checks start over.
void sync_local_change_mark(SyncSchedule& schedule, std::int64_t now);

inline bool round_asked(const RoundFlags& f) { return f.check || f.screen || f.post || f.lobby; }

}  // namespace ovik::sync
