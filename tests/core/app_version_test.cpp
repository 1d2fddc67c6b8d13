#include "core/app_version.hpp"

#include <gtest/gtest.h>

namespace ovik::core {
namespace {

TEST(AppVersion, IsSetOnceAndLaterSetsAreDropped) {
    EXPECT_EQ(app_version(), "1.1.5");  // built-in before the setup hook, the same text
    set_app_version("1.1.5");
    set_app_version("9.9.9");
    EXPECT_EQ(app_version(), "1.1.5");
}

}  // namespace
}  // namespace ovik::core
