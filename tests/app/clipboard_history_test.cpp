// The clipboard history from a desktop clipboard manager on a private bus: the first 40
// non-empty texts in its order, a failed call as "error", and "unsupported" without one.
#include <string>

#include <gtest/gtest.h>

#include "app/clipboard_history.hpp"
#include "platform/klipper_history.hpp"
#include "support/line_child.hpp"

namespace {

struct PrivateBus {
    ovik::test::LineChild daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address = daemon.line();
};

}  // namespace

TEST(ClipboardHistory, ReadsTheManagersTexts) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    {
        ovik::test::LineChild klipper({OVIK_FAKE_KLIPPER, bus.address, "ok", "60"});
        ASSERT_EQ(klipper.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "ok");
        EXPECT_TRUE(h["message"].is_null());
        ASSERT_EQ(h["items"].size(), 40u);
        EXPECT_EQ(h["items"][0], "entry 1");
        EXPECT_EQ(h["items"][1], "entry 2");
        EXPECT_EQ(h["items"][39], "entry 59");  // every third one empty: 40 texts in 60 entries
    }
    {
        ovik::test::LineChild klipper({OVIK_FAKE_KLIPPER, bus.address, "fail"});
        ASSERT_EQ(klipper.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "error");
        EXPECT_TRUE(h["items"].empty());
        EXPECT_NE(h["message"].get<std::string>().find("the history is unavailable"), std::string::npos);
    }
}

TEST(ClipboardHistory, UnsupportedWithoutManager) {
    PrivateBus bus;
    for (const std::string& address : {bus.address, std::string("unix:path=/nonexistent/bus")}) {
        const auto h = ovik::app::clipboard_history_read(address);
        EXPECT_EQ(h.dump(), nlohmann::ordered_json({{"status", "unsupported"},
                                                    {"items", nlohmann::ordered_json::array()},
                                                    {"message", ovik::platform::kClipboardUnsupported}})
                                .dump());
    }
}
