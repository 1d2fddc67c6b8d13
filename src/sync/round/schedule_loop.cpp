/*
 * Runs one coroutine that takes queued signals in order, or a timeout when none arrives within the
 * period, and turns each into at most one round. The decision comes from the schedule rules; the
 * round and the work after it run on the blocking pool and are awaited, so this loop never
 * overlaps its own rounds. Callers on other threads only push to the queue under a mutex and then
 * cancel the timer through the strand.
 */
#include "sync/round/schedule_loop.hpp"

#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "sync/group/group_key.hpp"

namespace ovik::sync {

// Owned jointly by the loop object and the coroutine, so the task can finish after the object is
// gone. `mu` guards `queue` and `started`.
struct ScheduleLoop::Shared {
    core::Runtime& rt;
    SyncSchedule& schedule;
    Hooks hooks;
    const core::Clock& clock;
    std::chrono::milliseconds period;
    // Kept here, not in the loop object: the task may still clear it after the object is gone.
    std::atomic<bool> final_pending{false};
    // Must stay declared before `timer`, which is built from it: members are initialised in
    // declaration order.
    core::IoStrand strand;
    boost::asio::steady_timer timer;
    std::mutex mu;
    std::deque<SyncSignal> queue;
    bool started = false;

    Shared(core::Runtime& r, SyncSchedule& s, Hooks h, const core::Clock& c, std::chrono::milliseconds p)
        : rt(r), schedule(s), hooks(std::move(h)), clock(c), period(p), strand(r.make_strand()), timer(strand) {}

    std::optional<SyncSignal> pop() {
        std::lock_guard hold(mu);
        if (queue.empty()) return std::nullopt;
        const SyncSignal s = queue.front();
        queue.pop_front();
        return s;
    }
};

ScheduleLoop::ScheduleLoop(core::Runtime& rt, SyncSchedule& schedule, Hooks hooks, const core::Clock& clock,
                           std::chrono::milliseconds period)
    : rt_(rt), shared_(std::make_shared<Shared>(rt, schedule, std::move(hooks), clock, period)) {}

void ScheduleLoop::wake() {
    bool start = false;
    {
        std::lock_guard hold(shared_->mu);
        // Read and set under one lock, so two simultaneous first wakes spawn one task. It is never
        // reset, so a loop that has ended is not started again.
        start = !shared_->started;
        shared_->started = true;
    }
    if (start) rt_.spawn_on(shared_->strand, "sync schedule loop", run(shared_));
    send(SyncSignal::Wake);
}

void ScheduleLoop::send(SyncSignal s) {
    {
        std::lock_guard hold(shared_->mu);
        if (!shared_->started) return;
        // Queued before the cancel is posted. During a round there is no wait to cancel, and the
        // signal stays here until the next pop.
        shared_->queue.push_back(s);
    }
    // On the loop's strand, so the cancel cannot slip in before the loop waits.
    boost::asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); });
}

bool ScheduleLoop::final_pending() const { return shared_->final_pending.load(); }

void ScheduleLoop::closing() {
    {
        std::lock_guard hold(shared_->mu);
        if (!shared_->started) return;
    }
    // Raised before the signal is sent: the other way round, the loop could clear it first and
    // leave it true for good. A loop that never started returns above, as no task would clear it.
    shared_->final_pending = true;
    send(SyncSignal::Closing);
}

core::Task<void> ScheduleLoop::run(std::shared_ptr<Shared> shared) {
    core::CancelOnStop on_stop(shared->rt.stop_token(), shared->strand, [shared] { shared->timer.cancel(); });
    while (!shared->rt.stopping()) {
        auto signal = shared->pop();
        if (!signal) {
            shared->timer.expires_after(shared->period);
            boost::system::error_code ec;
            // The error code keeps a cancelled wait from throwing. Its value is not needed, since
            // the queue tells a signal from a timeout.
            co_await shared->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (shared->rt.stopping()) break;
            signal = shared->pop();
        }
        const SyncSignal s = signal.value_or(SyncSignal::Timeout);
        const auto& h = shared->hooks;
        std::size_t roster = 0;
        if (h.roster_size && sync_grant_watching(shared->schedule)) {
            // `roster` is captured by reference, which holds because the coroutine stays suspended
            // until the lambda returns. On failure it stays 0, below any watch's target of at
            // least 1, so the watch cannot end by it.
            co_await shared->rt.run_blocking([&roster, size = h.roster_size] {
                try {
                    roster = size();
                } catch (const std::exception&) {
                    // An unreadable roster lists nobody new: the watch runs on.
                }
            });
        }
        const RoundFlags flags = schedule_decide(shared->schedule, s, round_now_ms(shared->clock),
                                                 h.live_copies ? h.live_copies() : 0, h.lobby_waiting ? h.lobby_waiting() : 0,
                                                 roster);
        if (round_asked(flags) && h.round) {
            co_await shared->rt.run_blocking([round = h.round, flags] {
                try {
                    round(flags);
                } catch (const SyncOff&) {
                    // A vault without sync has no round to run: nothing went wrong.
                } catch (const std::exception& e) {
                    std::cerr << "[sync] " << error_text(e) << "\n";
                }
            });
        }
        // Reached even when the round threw, because the exceptions were caught on the pool.
        // Closing skips the after-round work.
        if (s == SyncSignal::Closing) {
            shared->final_pending = false;
        } else if (h.after_round) {
            co_await shared->rt.run_blocking([after = h.after_round] {
                try {
                    after();
                } catch (const std::exception&) {
                    // The room step and the direct retries report nothing.
                }
            });
        }
    }
}

}  // namespace ovik::sync
