// The GTK shell on a private X server: the fixture page calls commands through the web view's
// bridge, fetches a picture through the image scheme, gets an event, and can neither leave the
// application's pages nor let a foreign frame call a command; qelchat: links are registered.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/line_child.hpp"
#include "support/program.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> gtk_env(const fs::path& home, const std::string& display) {
    std::vector<std::string> env;
    for (auto& e : ovik::test::child_env(home))
        if (!e.starts_with("QEL_SHELL=") && !e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY="))
            env.push_back(std::move(e));
    env.push_back("QEL_SHELL=gtk");
    env.push_back("DISPLAY=" + display);
    env.push_back("QEL_WEB_DIST=" + std::string(OVIK_FIXTURES_DIR) + "/web");
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return env;
}

// Lines up to and including the first that starts with `prefix`.
std::string line_starting(ovik::test::Child& child, const std::string& prefix, std::vector<std::string>& seen) {
    for (;;) {
        std::string line = child.read_line(60s);
        seen.push_back(line);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
}

}  // namespace

TEST(GtkShellE2e, ThePageDrivesCommandsThroughTheViewAndStaysOnItsOwnPages) {
    ovik::test::Xvfb x;
    if (!x.running()) GTEST_SKIP() << "no Xvfb here";
    const fs::path home = ovik::test::make_temp_dir();
    const auto env = gtk_env(home, x.display());
    std::vector<std::string> seen;
    {
        // An option makes the page's reports reach standard output.
        ovik::test::Child app(OVIK_BINARY, env, {"--account", "tester"}, true);
        const Json page = Json::parse(line_starting(app, "Qel Vevu: PAGE ", seen));
        EXPECT_EQ(page["resolve"], true);
        EXPECT_EQ(page["reject"], "Command no_such_command not found");
        EXPECT_EQ(page["opens"], Json::array());
        EXPECT_EQ(page["img"], "200 image/webp");  // an unknown picture's placeholder
        EXPECT_TRUE(page["imgMissing"].get<std::string>().starts_with("404")) << page["imgMissing"];
        EXPECT_EQ(page["bytes"], "WEBP");
        EXPECT_EQ(page["frameRan"], true);
        EXPECT_EQ(page["nav"], "qel-app://localhost/index.html");

        std::ofstream(home / "card.png") << "PNG";
        ovik::test::Child later(OVIK_BINARY, env, {(home / "card.png").string()});
        const auto status = later.wait_exit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_EQ(line_starting(app, "Qel Vevu: EVENT ", seen), R"(["card.png"])");
    }
    bool refused_logged = false;
    std::string all;
    for (const auto& line : seen) {
        all += line + "\n";
        EXPECT_EQ(line.find("FRAME CALLED"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        refused_logged |= line == "[navguard] refused a navigation to https://foreign.example";
    }
    EXPECT_TRUE(refused_logged) << all;
    // qelchat: links are given to this program on the desktop.
    const std::string entry = ovik::test::read_file(home / "data" / "applications" / "vode.qel.desktop.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/qelchat;"), std::string::npos) << entry;
    const std::string mimeapps = ovik::test::read_file(home / "config" / "mimeapps.list");
    EXPECT_NE(mimeapps.find("x-scheme-handler/qelchat=vode.qel.desktop.desktop"), std::string::npos) << mimeapps;
    std::error_code ec;
    fs::remove_all(home, ec);
}

namespace {

// The record of `label` once `done` holds for it, else the last one seen.
Json window_once(ovik::test::BridgeClient& desk, const std::string& label, const std::function<bool(const Json&)>& done) {
    Json last;
    for (int i = 0; i < 200; ++i) {
        for (const auto& w : desk.windows())
            if (w["label"] == label) last = w;
        if (last.is_object() && done(last)) break;
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

}  // namespace

TEST(GtkShellE2e, TheTrayRegistersWithTheDesktopAndItsQuitEndsTheProgram) {
    ovik::test::Xvfb x;
    if (!x.running()) GTEST_SKIP() << "no Xvfb here";
    ovik::test::LineChild bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::string address = bus.line();
    ASSERT_FALSE(address.empty());
    ovik::test::LineChild host({ovik::test::fake_program("fake-sni-watcher"), address});
    ASSERT_EQ(host.line(), "ready");
    const fs::path home = ovik::test::make_temp_dir();
    std::vector<std::string> env;
    for (auto& e : gtk_env(home, x.display()))
        if (!e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(std::move(e));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    env.push_back("QEL_AUTOMATION_BRIDGE=1");  // to see the real windows
    // Quit leaves the window open for the shell's own teardown to close. Freed memory is
    // filled and no per-thread cache keeps it intact, so a use after free there ends the
    // program here every time rather than now and then (this test does not run under ASan).
    env.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=165");
    std::vector<std::string> seen;
    {
        ovik::test::Child app(OVIK_BINARY, env, {}, true);
        const Json bridge = Json::parse(R"({"port")" + line_starting(app, R"({"port")", seen));
        const auto port = bridge.at("port").get<std::uint16_t>();
        const std::string token = bridge.at("token").get<std::string>();
        auto page = ovik::test::BridgeClient::ipc(port, token, "main");
        auto desk = ovik::test::BridgeClient::platform(port, token);
        page->keep_log(true);
        const auto visible = [&](bool want) {
            return window_once(*desk, "main", [want](const Json& w) { return w["visible"] == want; })["visible"] == want;
        };
        EXPECT_TRUE(host.line({}, 60s).starts_with("registered org.kde.StatusNotifierItem-"));
        EXPECT_EQ(host.ask("get Title"), "Qel Vevu");
        EXPECT_EQ(host.ask("layout"), "1 Show Qel Vevu|Hide to tray|-|Quit");
        ASSERT_TRUE(visible(true));
        // The menu hides the window, a left click brings it back.
        EXPECT_EQ(host.ask("click Hide to tray"), "ok");
        EXPECT_TRUE(visible(false));
        EXPECT_EQ(host.ask("activate"), "ok");
        EXPECT_TRUE(visible(true));
        // The page's texts replace the menu's labels and the tooltip.
        ok(page->invoke("tray_set_state", {{"tooltip", "Qel Vevu: 2 chats"}, {"labels", {{"show", "Zeigen"}, {"hide", "Verbergen"}, {"quit", "Beenden"}}}}));
        EXPECT_EQ(host.ask("layout"), "2 Zeigen|Verbergen|-|Beenden");
        EXPECT_EQ(host.ask("get ToolTip"), "Qel Vevu: 2 chats");
        // A host that asks for the context menu gets it opened, and the program goes on.
        EXPECT_EQ(host.ask("context"), "ok");
        EXPECT_EQ(host.ask("click Beenden"), "ok");
        const auto status = app.wait_exit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        // Quit ends the program without asking the page to save.
        for (const auto& m : page->received()) EXPECT_NE(m.value("name", std::string()), "zc-flush-before-close");
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}


// With the automation bridge on, the loopback bridge runs beside the real windows: its web views
// call commands and get the window's events, its desktop socket moves, sizes, focuses and closes
// the GTK window (whose own events then follow), and the account gate closes its connections.
TEST(GtkShellE2e, TheAutomationBridgeDrivesTheRealWindowsAndTheGateClosesIt) {
    ovik::test::Xvfb x;
    if (!x.running()) GTEST_SKIP() << "no Xvfb here";
    const fs::path home = ovik::test::make_temp_dir();
    auto env = gtk_env(home, x.display());
    env.push_back("QEL_AUTOMATION_BRIDGE=1");
    std::vector<std::string> seen;
    {
        ovik::test::Child app(OVIK_BINARY, env, {}, true);
        const Json bridge = Json::parse(R"({"port")" + line_starting(app, R"({"port")", seen));
        const auto port = bridge.at("port").get<std::uint16_t>();
        const std::string token = bridge.at("token").get<std::string>();

        // The gate closes every connection of this bridge, and logs it once.
        {
            auto page = ovik::test::BridgeClient::ipc(port, token, "main");
            auto desk = ovik::test::BridgeClient::platform(port, token);
            const auto asked = page->send_invoke("mcp_gate", {{"blocked", true}});
            (void)asked;
            EXPECT_TRUE(page->wait_closed(30s));
            EXPECT_TRUE(desk->wait_closed(30s));
            EXPECT_EQ(line_starting(app, "[MCP][GATE] ", seen),
                      "non-'qwivex' account in play \xE2\x80\x94 bridge connections closed");
        }

        auto page = ovik::test::BridgeClient::ipc(port, token, "main");
        auto desk = ovik::test::BridgeClient::platform(port, token);
        EXPECT_EQ(page->invoke("path_exists", {{"path", "/"}}).value, true);
        EXPECT_EQ(page->invoke("mcp_gate", {{"blocked", false}}).value, nullptr);

        // The setup shows "main" at its restored place; what the desktop does comes after.
        const Json shown = window_once(*desk, "main", [](const Json& w) { return w["visible"] == true && w["focused"] == true; });
        ASSERT_EQ(shown["visible"], true) << shown;
        const struct {
            const char* name;
            Json msg;
            std::function<bool(const Json&)> done;
        } steps[] = {
            {"moved", {{"event", "moved"}, {"x", 40}, {"y", 30}}, [](const Json& w) { return w["x"] == 40 && w["y"] == 30; }},
            {"resized", {{"event", "resized"}, {"width", 900}, {"height", 650}},
             [](const Json& w) { return w["width"] == 900 && w["height"] == 650; }},
            {"focus", {{"event", "focus"}, {"focused", true}}, [](const Json& w) { return w["focused"] == true; }},
        };
        for (const auto& step : steps) {
            Json msg = step.msg;
            msg["t"] = "window";
            msg["label"] = "main";
            desk->send(msg);
            const Json w = window_once(*desk, "main", step.done);
            EXPECT_TRUE(w.is_object() && step.done(w)) << step.name << ": " << w;
        }
        // Bad or unknown messages change nothing.
        for (const Json& bad : {Json{{"event", "resized"}, {"width", "wide"}, {"height", 1}},
                                Json{{"event", "moved"}, {"x", 1}}, Json{{"event", "nonsense"}}}) {
            Json msg = bad;
            msg["t"] = "window";
            msg["label"] = "main";
            desk->send(msg);
        }
        const Json after = window_once(*desk, "main", [](const Json&) { return true; });
        EXPECT_EQ(after["x"], 40);
        EXPECT_EQ(after["width"], 900);

        // A close request as the desktop's own: the page is asked to save; a second close while
        // it saves makes the window go at once.
        desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        EXPECT_EQ(page->wait_event("zc-flush-before-close", 30s), true);
        desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        EXPECT_TRUE(page->wait_closed(60s));
        const auto status = app.wait_exit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << ", last output:\n"
                                                                     << app.rest(2s);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

namespace {

// The screen's pixels as packed RGB, from ImageMagick's `import`; empty when it fails.
std::string screenshot(const std::string& display, const fs::path& dir) {
    const fs::path file = dir / "screen.rgb";
    const std::string cmd = "import -display " + display + " -window root -depth 8 rgb:" + file.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return ovik::test::read_file(file);
}

}  // namespace

// At a scale factor of 2 the monitors and the windows' places are device pixels and the sizes
// application pixels: a saved centre on the monitor brings the window back there, in place on
// the screen itself, and the save as it closes gives the same record back.
TEST(GtkShellE2e, AtScaleTwoTheMainWindowComesBackWhereItWasSavedOnTheScreen) {
    constexpr int kWidth = 3840, kHeight = 2160;
    ovik::test::Xvfb x(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!x.running()) GTEST_SKIP() << "no Xvfb here";
    const fs::path home = ovik::test::make_temp_dir();
    auto env = gtk_env(home, x.display());
    env.push_back("GDK_SCALE=2");
    env.push_back("QEL_AUTOMATION_BRIDGE=1");
    const fs::path dir = home / "data" / "vode.qel.desktop";
    fs::create_directories(dir);
    // Centre (2000, 1000) in device pixels, 1000 x 600 in application pixels: 2000 x 1200 on the
    // screen, so its top left corner is at (1000, 400).
    std::ofstream(dir / "window.json") << R"({"x":2000,"y":1000,"w":1000,"h":600,"maximized":false})";
    std::vector<std::string> seen;
    {
        ovik::test::Child app(OVIK_BINARY, env, {}, true);
        const Json bridge = Json::parse(R"({"port")" + line_starting(app, R"({"port")", seen));
        const auto port = bridge.at("port").get<std::uint16_t>();
        const std::string token = bridge.at("token").get<std::string>();
        auto desk = ovik::test::BridgeClient::platform(port, token);
        const Json w = window_once(*desk, "main", [](const Json& w) {
            return w["visible"] == true && w["x"] == 1000 && w["y"] == 400 && w["width"] == 1000 && w["height"] == 600 &&
                   w.contains("scale");
        });
        EXPECT_EQ(w["x"], 1000) << w;
        EXPECT_EQ(w["y"], 400) << w;
        EXPECT_EQ(w["width"], 1000) << w;
        EXPECT_EQ(w["height"], 600) << w;
        EXPECT_EQ(w["scale"], 2) << w;

        // The page's white just inside each corner of the window, the black root just outside.
        const struct {
            int x, y;
            bool inside;
        } probes[] = {{1004, 404, true}, {2995, 1595, true}, {995, 395, false}, {3005, 1605, false}, {1004, 395, false}};
        auto white = [](const std::string& rgb, int px, int py) {
            const std::size_t at = (static_cast<std::size_t>(py) * kWidth + px) * 3;
            return at + 2 < rgb.size() && static_cast<unsigned char>(rgb[at]) > 200 &&
                   static_cast<unsigned char>(rgb[at + 1]) > 200 && static_cast<unsigned char>(rgb[at + 2]) > 200;
        };
        std::string shot;
        bool placed = false;
        for (int i = 0; i < 100 && !placed; ++i) {
            shot = screenshot(x.display(), home);
            placed = !shot.empty() &&
                     std::all_of(std::begin(probes), std::end(probes), [&](const auto& p) { return white(shot, p.x, p.y) == p.inside; });
            if (!placed) std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(shot.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);
        for (const auto& p : probes) EXPECT_EQ(white(shot, p.x, p.y), p.inside) << p.x << "," << p.y;

        desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.wait_exit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << ", last output:\n"
                                                                     << app.rest(2s);
    }
    const Json saved = Json::parse(ovik::test::read_file(dir / "window.json"));
    EXPECT_EQ(saved, Json::parse(R"({"x":2000,"y":1000,"w":1000,"h":600,"maximized":false})")) << saved;
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Where WebKit's DMA-BUF renderer cannot draw (this X server has no DRI3, the machine may have
// no render node), the shell turns it off by itself: a page of one colour covers the window.
TEST(GtkShellE2e, ThePageItselfIsPaintedOverTheWholeWindow) {
    constexpr int kWidth = 1280, kHeight = 800;
    ovik::test::Xvfb x(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!x.running()) GTEST_SKIP() << "no Xvfb here";
    const fs::path home = ovik::test::make_temp_dir();
    const fs::path web = home / "web";
    fs::create_directories(web);
    constexpr unsigned char kColour[3] = {0x2a, 0x7f, 0xd4};
    std::ofstream(web / "index.html") << "<!doctype html><html style=\"background:#2a7fd4\"><body></body></html>";
    std::vector<std::string> env;
    // As a user starts it: none of WebKit's own switches set.
    for (auto& e : gtk_env(home, x.display()))
        if (!e.starts_with("QEL_WEB_DIST=") && !e.starts_with("WEBKIT_")) env.push_back(std::move(e));
    env.push_back("QEL_WEB_DIST=" + web.string());
    env.push_back("QEL_AUTOMATION_BRIDGE=1");
    std::vector<std::string> seen;
    {
        ovik::test::Child app(OVIK_BINARY, env, {}, true);
        const Json bridge = Json::parse(R"({"port")" + line_starting(app, R"({"port")", seen));
        auto desk = ovik::test::BridgeClient::platform(bridge.at("port").get<std::uint16_t>(), bridge.at("token").get<std::string>());
        const Json w = window_once(*desk, "main", [](const Json& w) { return w["visible"] == true; });
        ASSERT_EQ(w["visible"], true) << w;
        const int left = std::max(0, w["x"].get<int>()), top = std::max(0, w["y"].get<int>());
        const int right = std::min(kWidth, left + w["width"].get<int>()), bottom = std::min(kHeight, top + w["height"].get<int>());
        ASSERT_TRUE(right - left > 100 && bottom - top > 100) << w;
        // The share of the window's pixels in the page's colour.
        auto covered = [&](const std::string& rgb) {
            if (rgb.size() != static_cast<std::size_t>(kWidth) * kHeight * 3) return 0.0;
            std::size_t same = 0;
            for (int py = top; py < bottom; ++py) {
                for (int px = left; px < right; ++px) {
                    const std::size_t at = (static_cast<std::size_t>(py) * kWidth + px) * 3;
                    bool near = true;
                    for (int c = 0; c < 3; ++c) near &= std::abs(static_cast<unsigned char>(rgb[at + c]) - kColour[c]) <= 8;
                    same += near;
                }
            }
            return static_cast<double>(same) / (static_cast<double>(right - left) * (bottom - top));
        };
        double share = 0;
        for (int i = 0; i < 100 && share < 0.99; ++i) {
            share = covered(screenshot(x.display(), home));
            if (share < 0.99) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(share, 0.99) << "the window at " << w << "; the last screen is " << (home / "screen.rgb");
        desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.wait_exit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    if (!::testing::Test::HasFailure()) {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
}
