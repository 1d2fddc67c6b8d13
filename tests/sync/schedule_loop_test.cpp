// The schedule loop on a real runtime: nothing before the first wake, a wake's round on the
// pool with every request, the closing round's last post, and a stop that ends the loop.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/runtime.hpp"
#include "sync/round/schedule_loop.hpp"

using namespace ovik;
using namespace std::chrono_literals;

namespace {

struct Rounds {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> asked;
    std::atomic<int> after = 0;

    void add(const sync::RoundFlags& f) {
        std::string out;
        if (f.check) out += 'c';
        if (f.screen) out += 's';
        if (f.post) out += 'p';
        if (f.lobby) out += 'l';
        std::lock_guard hold(mu);
        asked.push_back(out);
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock hold(mu);
        return cv.wait_for(hold, 10s, [&] { return asked.size() >= n; });
    }
};

}  // namespace

TEST(ScheduleLoop, AWakeStartsItAndClosingPostsALastTime) {
    core::Runtime rt;
    sync::SyncSchedule schedule;
    Rounds rounds;
    {
        sync::ScheduleLoop loop(rt, schedule,
                                {[&](sync::RoundFlags f) { rounds.add(f); }, nullptr, nullptr, [&] { ++rounds.after; }});
        loop.send(sync::SyncSignal::Focus);  // no loop yet: lost
        loop.closing();
        EXPECT_FALSE(loop.final_pending());

        loop.wake();
        ASSERT_TRUE(rounds.wait_for(1));
        loop.closing();
        ASSERT_TRUE(rounds.wait_for(2));
        for (int i = 0; i < 100 && loop.final_pending(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(loop.final_pending());
        std::lock_guard hold(rounds.mu);
        EXPECT_EQ(rounds.asked, (std::vector<std::string>{"cpl", "p"}));
        EXPECT_EQ(rounds.after, 1);  // the closing round runs no room step
    }
    EXPECT_EQ(rt.shutdown(), 0u);  // the waiting loop ends with the runtime
}
