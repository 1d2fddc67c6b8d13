// The clipboard history from a desktop clipboard manager on a private bus (KDE's, else
// GNOME's): the first 40 non-empty texts in its order, a failed call as "error", and
// "unsupported" without either.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clipboard_history.hpp"
#include "platform/clipboard_managers.hpp"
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

// GPaste's texts only: its passwords, pictures and items whose kind cannot be read are left out
// and do not count towards the 40.
TEST(ClipboardHistory, ReadsGpastesTexts) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    {
        ovik::test::LineChild gpaste({ovik::test::fake_program("fake-gpaste"), bus.address, "ok", "200"});
        ASSERT_EQ(gpaste.line(), "ready");
        std::vector<std::string> expected;  // every third empty; of the rest i % 5 of 0 and 1 are texts
        for (int i = 0; expected.size() < 40; ++i)
            if (i % 3 != 0 && i % 5 <= 1) expected.push_back("entry " + std::to_string(i));
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "ok");
        EXPECT_TRUE(h["message"].is_null());
        EXPECT_EQ(h["items"].get<std::vector<std::string>>(), expected);

        // Where both run, KDE's manager is the one read.
        ovik::test::LineChild klipper({OVIK_FAKE_KLIPPER, bus.address, "ok", "3"});
        ASSERT_EQ(klipper.line(), "ready");
        EXPECT_EQ(ovik::app::clipboard_history_read(bus.address)["items"].get<std::vector<std::string>>(),
                  (std::vector<std::string>{"entry 1", "entry 2"}));
    }
    {
        PrivateBus other;  // a bus of its own: the stand-ins above may still be leaving this one
        ovik::test::LineChild gpaste({ovik::test::fake_program("fake-gpaste"), other.address, "fail"});
        ASSERT_EQ(gpaste.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(other.address);
        EXPECT_EQ(h["status"], "error");
        EXPECT_TRUE(h["items"].empty());
        EXPECT_NE(h["message"].get<std::string>().find("the history is unavailable"), std::string::npos);
    }
}

// Pictures are left out on both managers and do not count towards the 40: a history of only
// pictures reads as an empty "ok"; a text that merely begins with KDE's picture sign is a text.
TEST(ClipboardHistory, PicturesAreLeftOut) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> items;
    };
    const std::string picture_sign = "\u25A8";
    const std::vector<Case> cases{
        {OVIK_FAKE_KLIPPER, {"pictures", "5"}, {}},
        {ovik::test::fake_program("fake-gpaste"), {"pictures", "5"}, {}},
        {OVIK_FAKE_KLIPPER,
         {"mixed", "7"},
         {"entry 1", picture_sign + " marks a picture 2", "entry 4", picture_sign + " marks a picture 5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.front());
        PrivateBus bus;
        ASSERT_FALSE(bus.address.empty());
        std::vector<std::string> argv{c.program, bus.address};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ovik::test::LineChild manager(argv);
        ASSERT_EQ(manager.line(), "ready");
        const auto h = ovik::app::clipboard_history_read(bus.address);
        EXPECT_EQ(h["status"], "ok");
        EXPECT_TRUE(h["message"].is_null());
        EXPECT_EQ(h["items"].get<std::vector<std::string>>(), c.items);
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
