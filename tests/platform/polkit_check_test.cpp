// Asking polkit, without interaction, whether this process holds an action: against the
// stand-in polkit on a private system bus, which checks that the subject is a running process
// (pid, start time, uid) and prints a line for every check that would open a password dialog.
#include <gtest/gtest.h>

#include "platform/polkit_check.hpp"
#include "support/line_child.hpp"
#include "support/scoped_env.hpp"

namespace p = ovik::platform;
using ovik::test::LineChild;

namespace {

struct PolkitBus {
    LineChild daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address = daemon.line();
    ovik::test::ScopedEnvVar bus{"DBUS_SYSTEM_BUS_ADDRESS", address};
    LineChild polkit;
    PolkitBus(const std::string& mode, const std::string& granted)
        : polkit({ovik::test::fake_program("fake-polkit"), address, mode, granted}) {
        EXPECT_EQ(polkit.line(), "ready");
    }
};

}  // namespace

TEST(PolkitCheck, TheStartTimeIsTheTwentySecondFieldAfterTheCommandName) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
    const struct {
        std::string stat;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"4242 (qel-vevu)" + tail, 987654},
        // A command name may hold blanks and parentheses.
        {"4242 (a) b (c)" + tail, 987654},
        {"4242 (qel-vevu) S 1 2 3", std::nullopt},
        {"4242 qel-vevu" + tail, std::nullopt},
        {"4242 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(p::process_start_time_in(c.stat), c.want) << c.stat;
}

TEST(PolkitCheck, OnlyAGrantedActionIsHeldAndNoCheckCouldOpenADialog) {
    const struct {
        const char* mode;
        bool held;
    } cases[] = {{"challenge", false}, {"deny", false}, {"unregistered", false}};
    for (const auto& c : cases) {
        PolkitBus bus(c.mode, "vode.qel.test.granted");
        // The stand-in fails the check unless the subject names this very process.
        EXPECT_TRUE(p::polkit_holds("vode.qel.test.granted", 5000)) << c.mode;
        EXPECT_EQ(p::polkit_holds("vode.qel.test.other", 5000), c.held) << c.mode;
        EXPECT_EQ(bus.polkit.line({}, std::chrono::milliseconds(100)), "") << c.mode;
    }
    ovik::test::ScopedEnvVar nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(p::polkit_holds("vode.qel.test.granted", 5000));
}
