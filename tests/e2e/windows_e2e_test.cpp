// Pop-outs, the close guard and the tray options of the real program, driven through the
// headless shell's /platform socket as a desktop would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

struct Desktop {
    fs::path home = ovik::test::make_temp_dir();
    std::optional<ovik::test::Running> app{std::in_place, home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app->port, app->token, "main");
    std::unique_ptr<BridgeClient> desk = BridgeClient::platform(app->port, app->token);
    ~Desktop() {
        app.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    std::optional<Json> window(const std::string& label) {
        for (const auto& w : desk->windows())
            if (w["label"] == label) return w;
        return std::nullopt;
    }
    void close(const std::string& label) {
        desk->send(Json{{"t", "window"}, {"label", label}, {"event", "close_requested"}});
    }
    bool gone_within(const std::string& label, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!window(label)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

}  // namespace

TEST(WindowsE2e, PopOutsOpenByKindAndNeverTwice) {
    Desktop d;
    struct Case {
        std::string label;
        std::string error;  // empty: opens
        bool visible;
        int width, height;
    } cases[] = {
        {"popout", "Not a pop-out window.", false, 0, 0},
        {"Popout-settings", "Not a pop-out window.", false, 0, 0},
        {"popout-settings", "", true, 1320, 860},
        {"popout-qel", "", false, 200, 240},
        {"popout-discord", "", false, 320, 200},
        {"popout-notes", "", false, 1320, 860},
    };
    for (const auto& c : cases) {
        const auto r = d.page->invoke("popout_open", {{"label", c.label}, {"query", "popout=x&section=a%20b"}, {"title", "T"}});
        if (!c.error.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
            EXPECT_FALSE(d.window(c.label));
            continue;
        }
        EXPECT_TRUE(r.ok) << r.error;
        const auto w = d.window(c.label);
        ASSERT_TRUE(w) << c.label;
        EXPECT_EQ((*w)["visible"], c.visible) << c.label;
        EXPECT_EQ((*w)["width"], c.width) << c.label;
        EXPECT_EQ((*w)["height"], c.height) << c.label;
        EXPECT_EQ((*w)["title"], "T");
    }
    // A second open of a live pop-out builds nothing new; a hidden settings window comes back.
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "other"}, {"title", "Other"}}));
    const auto settings = d.window("popout-settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["title"], "T");
    EXPECT_EQ(d.desk->windows().size(), 5u);
}

TEST(WindowsE2e, TheCloseGuardLetsThePageSaveFirst) {
    Desktop d;
    for (const char* label : {"popout-notes", "popout-settings", "popout-discord", "popout-qel"})
        ok(d.page->invoke("popout_open", {{"label", label}, {"query", "q"}, {"title", "T"}}));
    auto notes = BridgeClient::ipc(d.app->port, d.app->token, "popout-notes");
    auto settings = BridgeClient::ipc(d.app->port, d.app->token, "popout-settings");

    // The first close is refused and the page asked to save; the second goes through.
    d.close("popout-notes");
    EXPECT_EQ(notes->wait_event("zc-flush-before-close"), true);
    EXPECT_TRUE(d.window("popout-notes"));
    d.close("popout-notes");
    EXPECT_TRUE(d.gone_within("popout-notes", 5s));

    // The page answers: its window goes at once.
    d.close("popout-settings");
    EXPECT_EQ(settings->wait_event("zc-flush-before-close"), true);
    settings->send_invoke("close_after_flush");  // its window, and so its page, goes before any answer
    EXPECT_TRUE(d.gone_within("popout-settings", 5s));

    // The Discord bridge's window closes at once; a page that never answers loses its window
    // to the timer.
    d.close("popout-discord");
    EXPECT_TRUE(d.gone_within("popout-discord", 5s));
    d.close("popout-qel");
    EXPECT_TRUE(d.window("popout-qel"));
    EXPECT_TRUE(d.gone_within("popout-qel", 10s));
}

TEST(WindowsE2e, CloseToTrayHidesTheMainWindowAndTheLastWindowEndsTheProgram) {
    Desktop d;
    EXPECT_EQ(ok(d.page->invoke("tray_options_get")), Json::parse(R"({"closeToTray":false,"startHidden":false,"autostart":false})"));
    ok(d.page->invoke("tray_options_set", {{"closeToTray", true}, {"startHidden", true}, {"autostart", true}}));
    const auto dir = d.home / "data" / "vode.qel.desktop";
    EXPECT_EQ(ovik::test::read_file(dir / "tray.json"), R"({"closeToTray":true,"startHidden":true})");
    EXPECT_TRUE(fs::exists(d.home / "config" / "autostart" / "vode.qel.desktop.desktop"));
    EXPECT_EQ(ok(d.page->invoke("tray_options_get")), Json::parse(R"({"closeToTray":true,"startHidden":true,"autostart":true})"));

    d.close("main");
    EXPECT_EQ(d.page->wait_event("zc-flush-before-close"), false);
    ASSERT_TRUE(d.window("main"));
    EXPECT_EQ((*d.window("main"))["visible"], false);
    ok(d.page->invoke("window_show_from_tray"));
    EXPECT_EQ((*d.window("main"))["visible"], true);

    ok(d.page->invoke("tray_options_set", {{"closeToTray", false}, {"startHidden", false}, {"autostart", false}}));
    EXPECT_FALSE(fs::exists(d.home / "config" / "autostart" / "vode.qel.desktop.desktop"));
    ok(d.page->invoke("popout_open", {{"label", "popout-discord"}, {"query", "q"}, {"title", "T"}}));
    d.close("main");
    EXPECT_EQ(d.page->wait_event("zc-flush-before-close"), true);
    d.page->send_invoke("close_after_flush");
    // The main window gone, the others are asked to close; the last one gone ends the program.
    const auto status = d.app->child.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}
