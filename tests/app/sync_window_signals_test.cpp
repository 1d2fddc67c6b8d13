// The main window's focus and its last close reach the sync schedule loop: focus and leaving
// are told to the schedule, and a close that ends the application posts a last note, while a
// close that only hides the window in the tray does not.
#include <gtest/gtest.h>

#include <thread>

#include "app/window_events.hpp"
#include "one_app.hpp"
#include "support/round_log.hpp"
#include "sync/round/schedule_loop.hpp"

using namespace ovik;
using namespace std::chrono_literals;

namespace {

platform::WindowEvent focus(const std::string& label, bool focused) {
    return {label, "focus", {{"focused", focused}}};
}

bool focused(sync::SyncSchedule& schedule) {
    std::lock_guard hold(schedule.mu);
    return schedule.focused;
}

}  // namespace

TEST(SyncWindowSignals, FocusAndTheLastCloseOfTheMainWindowReachTheLoop) {
    struct Case {
        const char* what;
        bool close_to_tray;
        std::vector<std::string> rounds;  // after the first wake's and the close
    };
    const Case cases[] = {
        {"the close ends the application: a last post", false, {"cpl", "p"}},
        {"the close hides the window in the tray: nothing more", true, {"cpl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::OneApp one("signals");
        auto& st = one.app.state();
        test::RoundLog rounds;
        st.sync.loop = std::make_shared<sync::ScheduleLoop>(
            one.runtime, st.sync.schedule, sync::ScheduleLoop::Hooks{[&](sync::RoundFlags f) { rounds.add(f); }, nullptr, nullptr, nullptr});
        st.sync.loop->wake();
        ASSERT_EQ(rounds.after(1, 10s).size(), 1u);

        app::on_window_event(one.app, focus("main", false));
        for (int i = 0; i < 500 && focused(st.sync.schedule); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(focused(st.sync.schedule));
        app::on_window_event(one.app, focus("popout-settings", true));  // another window's focus
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(focused(st.sync.schedule));
        app::on_window_event(one.app, focus("main", true));
        for (int i = 0; i < 500 && !focused(st.sync.schedule); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(focused(st.sync.schedule));

        st.tray.close_to_tray = c.close_to_tray;
        app::on_window_event(one.app, {"main", "close_requested", nlohmann::json::object()});
        EXPECT_EQ(rounds.after(2, c.close_to_tray ? 300ms : 10s), c.rounds);
        st.sync.loop.reset();
    }
}
