// The schedule loop's decisions: for each signal or timeout at a time on the clock, which
// requests the round gets, over whole sequences of one schedule state.
#include <gtest/gtest.h>

#include "sync/round/schedule_rules.hpp"

using namespace ovik;
using sync::SyncSignal;

namespace {

// Plays tables of signals against the schedule's decision function and compares the requests it
// returns, written as short letter strings. Each scenario has one schedule state that lives
// through all its steps, so a step's answer depends on the ones before it and steps cannot be
// reordered or dropped freely. Before a decision, a step may mark a local edit or a lobby grant at
// the same moment. Time is passed in as a number, so nothing waits.
constexpr std::int64_t kMin = 60'000;
// Added to every offset, so a step at 0 is not at clock value 0.
constexpr std::int64_t kT0 = 1'800'000'000'000;

// Filled by position: to give a roster, all the fields before it must be spelled out too.
struct Step {
    SyncSignal signal;
    std::int64_t at;  // ms after kT0
    const char* expect;  // the requests asked: c(heck) s(creen) p(ost) l(obby), '-' for none
    std::uint64_t lobby_waiting = 0;
    std::uint64_t live = 0;
    bool edit_before = false;  // a local change just before this step
    bool grant_before = false;  // a device let in through the lobby just before, the roster holding 1
    std::size_t roster = 1;     // the roster's members at this step
};

// The letters come in this fixed order, so an expectation must be written "cpl" and never "lpc".
std::string asked(const sync::RoundFlags& f) {
    std::string out;
    if (f.check) out += 'c';
    if (f.screen) out += 's';
    if (f.post) out += 'p';
    if (f.lobby) out += 'l';
    return out.empty() ? "-" : out;
}

struct Scenario {
    const char* what;
    bool screen_open;
    std::vector<Step> steps;
};

}  // namespace

TEST(ScheduleRules, SignalsAndTimersDecideTheRequests) {
    // Two traces. Idle checks fall at 5, 20, 50 and 80 minutes, gaps of 5, 15, 30 and 30. In the
    // edit scenario the change at 4:00 has settled by 4:30, but the wake posted at 0:00, so the
    // post waits until 5:00. In the last scenario the check at 22 minutes is the idle one, which
    // puts the next at 52; the watch's extra checks in between do not move it.
    const Scenario scenarios[] = {
        {"nothing before the first event",
         false,
         {{SyncSignal::Timeout, 0, "-"}, {SyncSignal::Timeout, 10 * kMin, "-"}}},
        {"idle checks at 5, 20 and 50 minutes, then every 30",
         false,
         {{SyncSignal::Wake, 0, "cpl"},
          {SyncSignal::Timeout, 5 * kMin - 1, "l"},
          {SyncSignal::Timeout, 5 * kMin, "c"},
          {SyncSignal::Timeout, 20 * kMin - 1, "l"},
          {SyncSignal::Timeout, 20 * kMin, "c"},
          {SyncSignal::Timeout, 50 * kMin, "cl"},
          {SyncSignal::Timeout, 80 * kMin, "cl"}}},
        {"no idle check while a live copy merges",
         false,
         {{SyncSignal::Wake, 0, "cpl"}, {SyncSignal::Timeout, 6 * kMin, "l", 0, 1}, {SyncSignal::Timeout, 6 * kMin + 15'000, "c"}}},
        {"two focus signals 30 seconds apart",
         false,
         {{SyncSignal::Focus, 2 * kMin, "cl"}, {SyncSignal::Focus, 2 * kMin + 30'000, "l"}, {SyncSignal::Focus, 2 * kMin + 45'000, "-"}}},
        {"edits post once they settle and five minutes passed",
         false,
         {{SyncSignal::Wake, 0, "cpl"},
          {SyncSignal::Away, kMin, "-"},
          {SyncSignal::Timeout, 4 * kMin, "-", 0, 0, true},
          {SyncSignal::Timeout, 4 * kMin + 29'000, "-"},
          {SyncSignal::Timeout, 4 * kMin + 30'000, "-"},
          {SyncSignal::Timeout, 5 * kMin, "p"}}},
        {"losing focus posts waiting edits when the last post is a minute old",
         false,
         {{SyncSignal::Wake, 0, "cpl"},
          {SyncSignal::Away, 30'000, "-", 0, 0, true},
          {SyncSignal::Away, kMin, "p"},
          {SyncSignal::Away, 3 * kMin, "-"}}},
        {"waiting lobby requests ask a turn at every timeout",
         false,
         {{SyncSignal::Timeout, 15'000, "l", 1}, {SyncSignal::Timeout, 30'000, "l", 1}, {SyncSignal::Away, 45'000, "-", 1}}},
        {"the Sync screen refreshes at most once a minute",
         true,
         {{SyncSignal::Timeout, 0, "sl"}, {SyncSignal::Timeout, 15'000, "-"}, {SyncSignal::Away, kMin, "s"}}},
        {"closing always posts", false, {{SyncSignal::Closing, kMin, "p"}, {SyncSignal::Closing, kMin + 1, "p"}}},
        {"after a lobby grant every timeout reads the notes until the roster lists one more",
         false,
         {{SyncSignal::Timeout, 0, "c", 0, 0, false, true},
          {SyncSignal::Timeout, 15'000, "c"},
          {SyncSignal::Away, 20'000, "-"},
          {SyncSignal::Timeout, 30'000, "c", 0, 0, false, false, 1},
          {SyncSignal::Timeout, 45'000, "-", 0, 0, false, false, 2},
          {SyncSignal::Timeout, 60'000, "-", 0, 0, false, false, 1}}},
        {"two grants: the watch runs until the roster lists both",
         false,
         {{SyncSignal::Timeout, 0, "c", 0, 0, false, true},
          {SyncSignal::Timeout, 15'000, "c", 0, 0, false, true, 2},
          {SyncSignal::Timeout, 30'000, "c", 0, 0, false, false, 2},
          {SyncSignal::Timeout, 45'000, "-", 0, 0, false, false, 3}}},
        {"the grant watch lapses after 20 minutes and leaves the idle back-off alone",
         false,
         {{SyncSignal::Wake, 0, "cpl"},
          {SyncSignal::Away, 1'000, "-"},
          {SyncSignal::Timeout, 2 * kMin, "c", 0, 0, false, true},
          {SyncSignal::Timeout, 5 * kMin, "c"},
          {SyncSignal::Timeout, 19 * kMin, "c"},
          {SyncSignal::Timeout, 20 * kMin - 1, "c"},
          {SyncSignal::Timeout, 22 * kMin, "c"},  // the idle check due at 20 minutes
          {SyncSignal::Timeout, 35 * kMin, "-"},
          {SyncSignal::Timeout, 52 * kMin, "c"}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.what);
        // Fresh for each scenario, so no timer, edit or grant carries over into the next.
        sync::SyncSchedule schedule;
        schedule.screen_open = sc.screen_open;
        for (const auto& step : sc.steps) {
            SCOPED_TRACE(step.at);
            // Marked before the decision and at the same time, so the step already sees an edit
            // that is 0 ms old and has not settled.
            if (step.edit_before) sync::sync_local_change_mark(schedule, kT0 + step.at);
            // Always passes a roster of 1, even when the step lists 2. With two grants the watch
            // therefore ends at 1 + 2 = 3 members, which is why a roster of 2 still gets "c".
            if (step.grant_before) sync::sync_grant_watch(schedule, kT0 + step.at, 1);
            // Live copies come before waiting lobby requests here, the reverse of their order in
            // Step. Both fields have the same type, so a swap would compile. A mismatch does not
            // stop the scenario, and later steps still run on the same state.
            EXPECT_EQ(asked(sync::schedule_decide(schedule, step.signal, kT0 + step.at, step.live, step.lobby_waiting, step.roster)),
                      step.expect);
        }
    }
}
