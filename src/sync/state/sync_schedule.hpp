#pragma once
// The schedule state the sync rounds, Sync now and the schedule loop share, behind its own
// mutex, held only for short reads and writes. Times are milliseconds since 1970.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ovik::sync {

struct SyncSchedule {
    std::mutex mu;
    unsigned step = 0;            // idle back-off step, 0 to 2
    std::int64_t idle_due = 0;    // next idle check; 0: never
    std::int64_t last_check = 0;
    std::int64_t last_post = 0;   // last post asked for or decided
    std::int64_t last_change = 0;
    std::int64_t last_screen = 0;
    std::int64_t last_lobby = 0;
    bool pending = false;         // local changes not yet announced in a posted note
    bool screen_open = false;
    bool focused = false;
    // After this device let devices in through the lobby: until then (0: no watch), every
    // timeout reads the notes, while the roster lists fewer than `granted_roster` members (its
    // count at the watch's first grant, plus one for each device let in since).
    std::int64_t granted_until = 0;
    std::size_t granted_roster = 0;
};

}  // namespace ovik::sync
