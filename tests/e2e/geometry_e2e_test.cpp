// Window geometry of the real program: the main window saved after it moves and as it closes,
// the settings pop-out restored onto the monitors the desktop lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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
    fs::path dir = home / "data" / "vode.qel.desktop";
    std::optional<ovik::test::Running> app{std::in_place, home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app->port, app->token, "main");
    std::unique_ptr<BridgeClient> desk = BridgeClient::platform(app->port, app->token);
    ~Desktop() {
        app.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    Json window(const std::string& label) {
        for (const auto& w : desk->windows())
            if (w["label"] == label) return w;
        return nullptr;
    }
    void event(const std::string& label, Json msg) {
        msg["t"] = "window";
        msg["label"] = label;
        desk->send(msg);
        desk->windows();  // the socket answers in order: the event has been taken
    }
    // The file once it says `want`, else what it said at the end.
    std::string file_becomes(const fs::path& file, const std::string& want) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = fs::exists(file) ? ovik::test::read_file(file) : "";
            if (text == want) break;
            std::this_thread::sleep_for(50ms);
        }
        return text;
    }
};

}  // namespace

TEST(GeometryE2e, TheMainWindowIsSavedAfterMovesAndAsItClosesMaximised) {
    Desktop d;
    d.event("main", {{"event", "resized"}, {"width", 1000}, {"height", 700}});
    d.event("main", {{"event", "moved"}, {"x", 300}, {"y", 200}});
    const std::string normal = R"({"x":800,"y":550,"w":1000.0,"h":700.0,"maximized":false})";
    EXPECT_EQ(d.file_becomes(d.dir / "window.json", normal), normal);

    // Maximised as it closes: the normal place stays, flagged.
    d.event("main", {{"event", "maximized"}, {"maximized", true}});
    d.event("main", {{"event", "close_requested"}});
    const std::string maximized = R"({"x":800,"y":550,"w":1000.0,"h":700.0,"maximized":true})";
    EXPECT_EQ(d.file_becomes(d.dir / "window.json", maximized), maximized);
}

TEST(GeometryE2e, TheSettingsPopOutComesBackInsideTheMonitorThatHoldsItsCentre) {
    Desktop d;
    {
        fs::create_directories(d.dir);
        std::ofstream(d.dir / "window-popout-settings.json") << R"({"x":100,"y":100,"w":5000,"h":300,"maximized":true})";
    }
    d.desk->send(Json{{"t", "monitors"}, {"monitors", {{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1.5}}}}});
    d.desk->windows();
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "q"}, {"title", "T"}}));
    const Json w = d.window("popout-settings");
    ASSERT_TRUE(w.is_object());
    // 5000 wide is bounded by the monitor's 1280 logical pixels, 300 high raised to the pop-out's
    // 560; too big to keep its centre, it is pinned to the monitor's top-left corner.
    EXPECT_EQ(w["width"], 1280);
    EXPECT_EQ(w["height"], 560);
    EXPECT_EQ(w["x"], 0);
    EXPECT_EQ(w["y"], 0);
    EXPECT_EQ(w["maximized"], true);
    EXPECT_EQ(w["visible"], true);
}

// Sizes are logical and places physical: the factor between them is the window's own scale
// where the desktop gave one, else that of the monitor holding the window, else 1.
TEST(GeometryE2e, AWindowsScaleIsItsOwnElseItsMonitorsInTheSaveAndTheRestore) {
    struct Case {
        const char* name;
        std::optional<double> window_scale;
        std::optional<double> monitor_scale;
        std::string saved;
    } cases[] = {
        {"own scale", 2.0, 1.0, R"({"x":1300,"y":900,"w":1000.0,"h":700.0,"maximized":false})"},
        {"monitor's scale", std::nullopt, 2.0, R"({"x":1300,"y":900,"w":1000.0,"h":700.0,"maximized":false})"},
        {"own over monitor's", 1.0, 2.0, R"({"x":800,"y":550,"w":1000.0,"h":700.0,"maximized":false})"},
        {"neither", std::nullopt, std::nullopt, R"({"x":800,"y":550,"w":1000.0,"h":700.0,"maximized":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        if (c.monitor_scale)
            d.desk->send(Json{{"t", "monitors"},
                              {"monitors", {{{"x", 0}, {"y", 0}, {"width", 3840}, {"height", 2160}, {"scale", *c.monitor_scale}}}}});
        if (c.window_scale) d.event("main", {{"event", "scale"}, {"scale", *c.window_scale}});
        // Not a scale: ignored.
        for (const Json& bad : {Json(0), Json(-1.5), Json("2")}) d.event("main", {{"event", "scale"}, {"scale", bad}});
        const Json w = d.window("main");
        if (c.window_scale) {
            EXPECT_EQ(w["scale"], *c.window_scale);
        } else {
            EXPECT_FALSE(w.contains("scale")) << w;
        }
        d.event("main", {{"event", "resized"}, {"width", 1000}, {"height", 700}});
        d.event("main", {{"event", "moved"}, {"x", 300}, {"y", 200}});
        EXPECT_EQ(d.file_becomes(d.dir / "window.json", c.saved), c.saved);
    }
}

TEST(GeometryE2e, APopOutWhoseCentreIsOffEveryMonitorIsBoundByItsMonitorInLogicalUnits) {
    Desktop d;
    {
        fs::create_directories(d.dir);
        std::ofstream(d.dir / "window-popout-settings.json") << R"({"x":99999,"y":99999,"w":5000,"h":5000,"maximized":false})";
    }
    // 3840 x 2160 physical at a scale of 2 holds 1920 x 1080 logical.
    d.desk->send(Json{{"t", "monitors"}, {"monitors", {{{"x", 0}, {"y", 0}, {"width", 3840}, {"height", 2160}, {"scale", 2}}}}});
    d.desk->windows();
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "q"}, {"title", "T"}}));
    const Json w = d.window("popout-settings");
    ASSERT_TRUE(w.is_object());
    EXPECT_EQ(w["width"], 1920);
    EXPECT_EQ(w["height"], 1080);
}
