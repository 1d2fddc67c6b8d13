/*
 * Checks the conversion of time points to whole seconds and milliseconds since 1970, with fixed
 * times first and then against the running clock.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(Clock, CountsWholeUnitsSince1970AndZeroBefore) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs(epoch), 0u);
    EXPECT_EQ(unix_secs(epoch + milliseconds(1999)), 1u);  // rounded down
    EXPECT_EQ(unix_millis(epoch + milliseconds(1999)), 1999u);
    EXPECT_EQ(unix_secs(epoch + seconds(1700000000)), 1700000000u);
    // 1969: no failure, no wrap-around.
    EXPECT_EQ(unix_secs(epoch - seconds(86400 * 100)), 0u);
    EXPECT_EQ(unix_secs(epoch - milliseconds(1)), 0u);
    // Casting -1 ms to whole seconds already gives 0, but in milliseconds it stays -1, so this
    // line tests the floor at zero.
    EXPECT_EQ(unix_millis(epoch - milliseconds(1)), 0u);
}

TEST(Clock, NowReadsTheSystemClock) {
    const auto before = unix_secs(system_clock::now());
    const auto secs = now_secs();
    const auto millis = now_millis();
    // Bounded by a reading on each side, so a second that ticks over between the calls does no
    // harm.
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, unix_secs(system_clock::now()));
    EXPECT_GE(millis / 1000, before);
    EXPECT_GE(unix_secs(system_clock().now()), before);
}

}  // namespace
}  // namespace ovik::core
