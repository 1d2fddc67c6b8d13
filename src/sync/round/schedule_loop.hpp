#pragma once
// The sync schedule loop: a coroutine on a strand of its own that waits for a signal or 15
// seconds, asks the schedule what the next round is for, and runs that round on the blocking
// pool under the mailbox lock (the round takes `sync_lock` itself). It starts on the first wake.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "sync/round/schedule_rules.hpp"

namespace ovik::sync {

class ScheduleLoop {
public:
    struct Hooks {
        // Runs one round with these requests; blocking, on the pool. A failure is logged.
        std::function<void(RoundFlags)> round;
        std::function<std::uint64_t()> live_copies;    // live copies merging now
        std::function<std::uint64_t()> lobby_waiting;  // lobby requests waiting for an answer
        std::function<void()> after_round;             // the room step and direct retries
        std::function<std::size_t()> roster_size;      // the open vault's roster members, during a grant watch
    };

    // `rt`, `schedule` and `clock` outlive the loop's task.
    ScheduleLoop(core::Runtime& rt, SyncSchedule& schedule, Hooks hooks, const core::Clock& clock = core::system_clock(),
                 std::chrono::milliseconds period = std::chrono::seconds(15));

    // Starts the loop when it has not started, then sends a wake.
    void wake();
    // Sends a signal when the loop runs; before the first wake, nothing.
    void send(SyncSignal s);
    // The main window closes for good: the loop posts a last note.
    void closing();

    // A closing round is still to run, or a round runs now.
    bool final_pending() const;

private:
    struct Shared;
    static core::Task<void> run(std::shared_ptr<Shared> shared);

    core::Runtime& rt_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ovik::sync
