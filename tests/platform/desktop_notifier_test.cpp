// Notifications through a fake notification server on a private bus: what the server is
// given, a click reaching its notification's handler once, and the server's failures as text.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/desktop_notifier.hpp"
#include "support/line_child.hpp"

using namespace std::chrono_literals;
using ovik::platform::DesktopNotifier;
using ovik::test::LineChild;

namespace {

// Members are initialised in order: the daemon starts first, then its first output line is read as
// the address, which --print-address=1 sends to standard output.
struct NotifyBus {
    LineChild daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address = daemon.line();
};

// Polls every 10 ms, since click handlers run on another thread. The condition is tested before
// the deadline, so one that already holds passes even with a limit of zero.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns an empty string when notify does not throw, so callers can compare either outcome as
// text.
std::string failure_of(DesktopNotifier& n) {
    try {
        n.notify("t", "b", {});
    } catch (const std::exception& e) {
        return ovik::error_text(e);
    }
    return "";
}

}  // namespace

TEST(DesktopNotifier, ShowsTheTextAsTypedAndHandsTheClickToItsNotification) {
    NotifyBus bus;
    ASSERT_FALSE(bus.address.empty());
    LineChild server({ovik::test::fake_program("fake-notifications"), bus.address, "ok"});
    // Waiting for "ready" keeps notify from running before the fake server is there to receive it.
    ASSERT_EQ(server.line(), "ready");
    DesktopNotifier notifier(bus.address);
    std::atomic<int> first{0}, second{0};
    notifier.notify("Mira wrote", "<b>hi</b> & bye", [&] { ++first; });
    EXPECT_EQ(server.line(), "notify 1|Qel Vevu|Mira wrote|&lt;b&gt;hi&lt;/b&gt; &amp; bye|default,Open|vode.qel.desktop");
    notifier.notify("Second", "two", [&] { ++second; });
    EXPECT_EQ(server.line(), "notify 2|Qel Vevu|Second|two|default,Open|vode.qel.desktop");

    // The second notification is clicked first, so a notifier that merely ran its oldest handler
    // would fail here.
    EXPECT_EQ(server.ask("click 2"), "ok");
    EXPECT_TRUE(within(5s, [&] { return second == 1; }));
    // Clicked and closed: a repeated signal and another notification's id do nothing more.
    EXPECT_EQ(server.ask("click 2"), "ok");
    EXPECT_EQ(server.ask("click 7"), "ok");
    EXPECT_EQ(server.ask("click 1"), "ok");
    EXPECT_TRUE(within(5s, [&] { return first == 1; }));
    // That something does not happen can't be polled for, so a late duplicate gets 100 ms to show
    // up before the counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(DesktopNotifier, AServerThatShowsPlainTextGetsTheBodyUnescaped) {
    NotifyBus bus;
    LineChild server({ovik::test::fake_program("fake-notifications"), bus.address, "plain"});
    ASSERT_EQ(server.line(), "ready");
    DesktopNotifier notifier(bus.address);
    notifier.notify("Mira wrote", "<b>hi</b> & bye", {});
    EXPECT_EQ(server.line(), "notify 1|Qel Vevu|Mira wrote|<b>hi</b> & bye|default,Open|vode.qel.desktop");
}

TEST(DesktopNotifier, AServersFailureOrNoServerIsItsText) {
    NotifyBus bus;
    {
        // This notifier ends with its block, before the server starts; the failing server below is
        // met by a fresh one.
        DesktopNotifier notifier(bus.address);
        EXPECT_NE(failure_of(notifier), "");  // nobody owns the name
    }
    LineChild server({ovik::test::fake_program("fake-notifications"), bus.address, "fail"});
    ASSERT_EQ(server.line(), "ready");
    DesktopNotifier notifier(bus.address);
    // The comparison is for equality, so any prefix added to the server's message would fail it.
    EXPECT_EQ(failure_of(notifier), "the notification server is unavailable");
}
