// The tray as a StatusNotifierItem on a private bus, seen from a fake tray host: it registers
// (again when a host comes back), shows its title, tooltip, icon and menu, and the host's
// clicks and menu events reach the handler.
#include <gio/gio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sni_tray.hpp"
#include "support/line_child.hpp"

using ovik::platform::StatusNotifierTray;
using ovik::platform::TrayEvent;
using ovik::test::LineChild;

namespace {

// The tray's callbacks run on a main context of the test's own, iterated while the test waits
// for the fake host's answers.
struct TrayBus {
    LineChild daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address = daemon.line();
    GMainContext* context = g_main_context_new();
    std::vector<TrayEvent> events;
    TrayBus() { g_main_context_push_thread_default(context); }
    ~TrayBus() {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    std::function<void()> idle() {
        return [this] {
            while (g_main_context_iteration(context, FALSE)) {
            }
        };
    }
    std::unique_ptr<LineChild> host() {
        auto h = std::make_unique<LineChild>(std::vector<std::string>{ovik::test::fake_program("fake-sni-watcher"), address});
        EXPECT_EQ(h->line(idle()), "ready");
        return h;
    }
};

std::string describe(const TrayEvent& e) { return e.kind + ":" + e.button + e.state + e.item; }

}  // namespace

TEST(SniTray, RegistersShowsItselfAndPassesOnClicksAndMenuEvents) {
    TrayBus bus;
    ASSERT_FALSE(bus.address.empty());
    // Made before any host runs: it registers once one appears.
    StatusNotifierTray tray(bus.address, "Qel Vevu", {"Show Qel Vevu", "Hide to tray", "Quit"},
                            [&](const TrayEvent& e) { bus.events.push_back(e); });
    auto host = bus.host();
    EXPECT_EQ(host->line(bus.idle()), "registered " + tray.service());

    const auto idle = bus.idle();
    EXPECT_EQ(host->ask("get Title", idle), "Qel Vevu");
    EXPECT_EQ(host->ask("get ToolTip", idle), "Qel Vevu");
    EXPECT_EQ(host->ask("get Menu", idle), "/MenuBar");
    EXPECT_EQ(host->ask("get IconPixmap", idle), "32x32 4096");
    EXPECT_EQ(host->ask("layout", idle), "1 Show Qel Vevu|Hide to tray|-|Quit");

    struct Case {
        std::string command, event;
    } cases[] = {
        {"activate", "click:leftup"},
        {"secondary", "click:middleup"},
        {"context", "click:rightup"},
        {"click Show Qel Vevu", "menu:show"},
        {"click Hide to tray", "menu:hide"},
        {"click Quit", "menu:quit"},
    };
    for (const auto& c : cases) {
        bus.events.clear();
        EXPECT_EQ(host->ask(c.command, idle), "ok") << c.command;
        idle();
        ASSERT_EQ(bus.events.size(), 1u) << c.command;
        EXPECT_EQ(describe(bus.events[0]), c.event);
    }
    // The separator is no item.
    bus.events.clear();
    EXPECT_EQ(host->ask("click -", idle), "ok");
    idle();
    EXPECT_TRUE(bus.events.empty());

    // The page's own texts replace the start-up ones.
    tray.set_labels({"Zeigen", "Verbergen", "Beenden"});
    tray.set_tooltip("Qel Vevu – 2 neue");
    EXPECT_EQ(host->ask("layout", idle), "2 Zeigen|Verbergen|-|Beenden");
    EXPECT_EQ(host->ask("get ToolTip", idle), "Qel Vevu – 2 neue");
}

TEST(SniTray, RegistersAgainWithANewHost) {
    TrayBus bus;
    StatusNotifierTray tray(bus.address, "Qel Vevu", {"a", "b", "c"}, [](const TrayEvent&) {});
    {
        auto host = bus.host();
        EXPECT_EQ(host->line(bus.idle()), "registered " + tray.service());
    }
    auto host = bus.host();
    EXPECT_EQ(host->line(bus.idle()), "registered " + tray.service());
    EXPECT_EQ(host->ask("activate", bus.idle()), "ok");
}
