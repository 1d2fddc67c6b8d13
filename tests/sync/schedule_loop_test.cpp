// The schedule loop on a real runtime: nothing before the first wake, a wake's round on the
// pool with every request, the closing round's last post, and a stop that ends the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime.hpp"
#include "support/round_log.hpp"
#include "sync/round/schedule_loop.hpp"

using namespace ovik;
using namespace std::chrono_literals;

TEST(ScheduleLoop, AWakeStartsItAndClosingPostsALastTime) {
    core::Runtime rt;
    sync::SyncSchedule schedule;
    test::RoundLog rounds;
    std::atomic<int> room_steps = 0;
    {
        sync::ScheduleLoop loop(rt, schedule,
                                {[&](sync::RoundFlags f) { rounds.add(f); }, nullptr, nullptr, [&] { ++room_steps; }});
        loop.send(sync::SyncSignal::Focus);  // no loop yet: lost
        loop.closing();
        EXPECT_FALSE(loop.final_pending());

        loop.wake();
        ASSERT_EQ(rounds.after(1, 10s).size(), 1u);
        loop.closing();
        ASSERT_EQ(rounds.after(2, 10s).size(), 2u);
        for (int i = 0; i < 100 && loop.final_pending(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(loop.final_pending());
        EXPECT_EQ(rounds.after(2, 0ms), (std::vector<std::string>{"cpl", "p"}));
        EXPECT_EQ(room_steps, 1);  // the closing round runs no room step
    }
    EXPECT_EQ(rt.shutdown(), 0u);  // the waiting loop ends with the runtime
}
