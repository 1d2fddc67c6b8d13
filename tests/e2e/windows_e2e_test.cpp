// Pop-outs, the close guard and the tray options of the real program, driven through the
// headless shell's /platform socket as a desktop would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/line_child.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;
namespace fs = std::filesystem;

namespace {

// Each test starts the real program through a Desktop, which holds the running process, a page
// client connected as the window "main" and a desk client on the platform socket. Commands go in
// through the page, window and tray events through the desk, and results are read back from the
// window list, the page's events or the process's exit status. The clients take their port and
// token from the started app, so the members must stay declared in this order. The last test
// builds the same setup by hand, because the program there needs its own session bus in its
// environment.
struct Desktop {
    fs::path home = ovik::test::make_temp_dir();
    std::optional<ovik::test::Running> app{std::in_place, home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app->port, app->token, "main");
    std::unique_ptr<BridgeClient> desk = BridgeClient::platform(app->port, app->token);
    // The app is reset before its home is deleted, so the folder is not removed under a live
    // Running object. The error code overload keeps a failed removal from throwing out of the
    // destructor. The clients are destroyed after this body, when the app is already gone.
    ~Desktop() {
        app.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // The result is a snapshot taken at the call: nullopt means that no window with this label was
    // listed at that moment. A hidden window is still listed, so callers check "visible"
    // separately.
    std::optional<Json> window(const std::string& label) {
        for (const auto& w : desk->windows())
            if (w["label"] == label) return w;
        return std::nullopt;
    }
    // Only asks, as a desktop does: the program may refuse the request or hide the window instead.
    // Callers look for the effect themselves.
    void close(const std::string& label) {
        desk->send(Json{{"t", "window"}, {"label", label}, {"event", "close_requested"}});
    }
    // Polls every 50 ms and returns at the first list without the window, so a generous limit
    // costs time only when the test fails. A limit of zero returns false without looking.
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
        // This and the sizes are compared only for rows that open; the refused rows just fill them
        // in.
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
    // The first two rows fix the label rule: "popout" without a suffix and "Popout-settings" with
    // a capital P are both refused. Windows opened by the other rows stay open, and the count at
    // the end relies on that.
    for (const auto& c : cases) {
        const auto r = d.page->invoke("popout_open", {{"label", c.label}, {"query", "popout=x&section=a%20b"}, {"title", "T"}});
        // A refusal must also leave no window behind.
        if (!c.error.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
            EXPECT_FALSE(d.window(c.label));
            continue;
        }
        EXPECT_TRUE(r.ok) << r.error;
        const auto w = d.window(c.label);
        // Ends the test here if the window is missing, because the lines below dereference the
        // optional.
        ASSERT_TRUE(w) << c.label;
        EXPECT_EQ((*w)["visible"], c.visible) << c.label;
        EXPECT_EQ((*w)["width"], c.width) << c.label;
        EXPECT_EQ((*w)["height"], c.height) << c.label;
        EXPECT_EQ((*w)["title"], "T");
        EXPECT_EQ((*w)["url"], "index.html?popout=x&section=a%20b") << c.label;  // the query verbatim
    }
    const auto qel = d.window("popout-qel");
    ASSERT_TRUE(qel);
    // The whole object is compared, so a flag added to this window kind fails here too until it is
    // listed.
    EXPECT_EQ((*qel)["kind"], Json::parse(R"({"minWidth":0,"minHeight":0,"transparent":true,"decorations":false,
        "resizable":false,"alwaysOnTop":true,"focusOnCreate":false,"skipTaskbar":true})"));
    EXPECT_EQ((*d.window("popout-settings"))["kind"]["minWidth"], 860);
    // A second open of a live pop-out builds nothing new; a hidden settings window comes back.
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "other"}, {"title", "Other"}}));
    const auto settings = d.window("popout-settings");
    ASSERT_TRUE(settings);
    // Still "T" and not "Other": the second call succeeded without renaming the live window.
    EXPECT_EQ((*settings)["title"], "T");
    // Four pop-outs from the table plus the main window make five; a duplicate settings window
    // would make six.
    EXPECT_EQ(d.desk->windows().size(), 5u);
}

// Takes one window through each way a guarded close can end: a second request, the page's answer,
// no guard at all, and the timer. The main window stays open throughout, since closing it would
// take the others along.
TEST(WindowsE2e, TheCloseGuardLetsThePageSaveFirst) {
    Desktop d;
    for (const char* label : {"popout-notes", "popout-settings", "popout-discord", "popout-qel"})
        ok(d.page->invoke("popout_open", {{"label", label}, {"query", "q"}, {"title", "T"}}));
    // Stands in for the pop-out's own page by connecting under that window's label, which is how
    // it receives the event meant for it.
    auto notes = BridgeClient::ipc(d.app->port, d.app->token, "popout-notes");
    auto settings = BridgeClient::ipc(d.app->port, d.app->token, "popout-settings");

    // The first close is refused and the page asked to save; the second goes through.
    d.close("popout-notes");
    // The payload is true when the window is about to go; the tray test below gets false when the
    // main window is only hidden.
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
    // The window must still be there right after the request, which tells an ending by the timer
    // from an immediate close like the one above.
    EXPECT_TRUE(d.window("popout-qel"));
    // No client is connected under this label here, so nobody answers the save request and only
    // the timer is left.
    EXPECT_TRUE(d.gone_within("popout-qel", 10s));
}

TEST(WindowsE2e, AReopenedWindowKeepsItsOwnTimerAndTheMainWindowTakesTheOthersAlong) {
    Desktop d;
    // Closed twice (gone), opened again and closed: the first close's timer leaves the new
    // window alone, its own ends it.
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "q"}, {"title", "T"}}));
    // Both sleeps below count from this instant, taken before the first close, so slow steps in
    // between do not shift the schedule.
    const auto first = std::chrono::steady_clock::now();
    d.close("popout-settings");
    // The second request ends the window while the timer started by the first may still be
    // pending; that leftover is what the reopened window has to survive.
    d.close("popout-settings");
    ASSERT_TRUE(d.gone_within("popout-settings", 5s));
    ok(d.page->invoke("popout_open", {{"label", "popout-settings"}, {"query", "q"}, {"title", "T"}}));
    // Waiting until 3 seconds in puts the new window's timer about 3 seconds behind the old one.
    std::this_thread::sleep_until(first + 3s);
    d.close("popout-settings");
    std::this_thread::sleep_until(first + 6s);
    // This check depends on the timer's length. It must be over 3 seconds, or the new window's own
    // timer would already have ended it, and under 6, or the old timer would not have run out yet
    // and the check would prove nothing.
    EXPECT_TRUE(d.window("popout-settings"));
    EXPECT_TRUE(d.gone_within("popout-settings", 10s));

    // The main window gone, each other window is asked to save and ends by its page or its timer.
    for (const char* label : {"popout-settings", "popout-qel"})
        ok(d.page->invoke("popout_open", {{"label", label}, {"query", "q"}, {"title", "T"}}));
    // Both clients connect before the main window is closed, so they are in place when the save
    // requests go out.
    auto settings = BridgeClient::ipc(d.app->port, d.app->token, "popout-settings");
    auto mascot = BridgeClient::ipc(d.app->port, d.app->token, "popout-qel");
    d.close("main");
    EXPECT_EQ(d.page->wait_event("zc-flush-before-close"), true);
    d.page->send_invoke("close_after_flush");
    EXPECT_EQ(settings->wait_event("zc-flush-before-close"), true);
    EXPECT_EQ(mascot->wait_event("zc-flush-before-close"), true);
    settings->send_invoke("close_after_flush");
    EXPECT_TRUE(d.gone_within("popout-settings", 5s));
    EXPECT_TRUE(d.window("popout-qel"));  // its page never answers: its timer ends it
    // The limit has to cover the timer of the mascot's window, the last one open; the process ends
    // by itself after that.
    const auto status = d.app->child.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    // WIFEXITED rules out death by a signal, for which WEXITSTATUS has no meaning.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Sends the same close request to the main window twice, first with close-to-tray on, then off, so
// the option alone decides between hiding and ending.
TEST(WindowsE2e, CloseToTrayHidesTheMainWindowAndTheLastWindowEndsTheProgram) {
    Desktop d;
    // The home is new, so these are the defaults.
    EXPECT_EQ(ok(d.page->invoke("tray_options_get")), Json::parse(R"({"closeToTray":false,"startHidden":false,"autostart":false})"));
    ok(d.page->invoke("tray_options_set", {{"closeToTray", true}, {"startHidden", true}, {"autostart", true}}));
    const auto dir = d.home / "data" / "vode.qel.desktop";
    // The stored text is compared exactly. It holds no autostart: that option shows as the desktop
    // entry checked next, which goes away again when the option is turned off.
    EXPECT_EQ(ovik::test::read_file(dir / "tray.json"), R"({"closeToTray":true,"startHidden":true})");
    EXPECT_TRUE(fs::exists(d.home / "config" / "autostart" / "vode.qel.desktop.desktop"));
    EXPECT_EQ(ok(d.page->invoke("tray_options_get")), Json::parse(R"({"closeToTray":true,"startHidden":true,"autostart":true})"));

    d.close("main");
    // The page is asked to save here too, but with false, since its window will only be hidden.
    EXPECT_EQ(d.page->wait_event("zc-flush-before-close"), false);
    ASSERT_TRUE(d.window("main"));
    EXPECT_EQ((*d.window("main"))["visible"], false);
    // The page's connection outlives the hiding, so the page itself can bring its window back.
    ok(d.page->invoke("window_show_from_tray"));
    EXPECT_EQ((*d.window("main"))["visible"], true);

    // Close-to-tray has to be off again, or the next close would hide the main window and the
    // program would not end.
    ok(d.page->invoke("tray_options_set", {{"closeToTray", false}, {"startHidden", false}, {"autostart", false}}));
    EXPECT_FALSE(fs::exists(d.home / "config" / "autostart" / "vode.qel.desktop.desktop"));
    // With a second window open the main window is not the last one, so the exit below also shows
    // that the others are closed with it.
    ok(d.page->invoke("popout_open", {{"label", "popout-discord"}, {"query", "q"}, {"title", "T"}}));
    d.close("main");
    EXPECT_EQ(d.page->wait_event("zc-flush-before-close"), true);
    d.page->send_invoke("close_after_flush");
    // The main window gone, the others are asked to close; the last one gone ends the program.
    const auto status = d.app->child.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(WindowsE2e, TrayClicksAndMenuReachTheProgramAndQuitSkipsTheCloseGuard) {
    Desktop d;
    // Switched on first, so that the search through received() at the end covers the run.
    d.page->keep_log(true);
    // The start shows and focuses the main window; the steps below begin after it has.
    const auto started_by = std::chrono::steady_clock::now() + 10s;
    // The window may not be listed yet, so its presence is tested before its focus is read. After
    // 10 seconds the loop gives up without failing and the steps run anyway.
    while (!(d.window("main") && (*d.window("main"))["focused"] == true) && std::chrono::steady_clock::now() < started_by)
        std::this_thread::sleep_for(20ms);
    // Asks for the tray's state and waits for the reply of the same type; the default in value()
    // lets messages without a "t" pass by. The steps below also use it as a barrier.
    const auto tray_state = [&] {
        d.desk->send(Json{{"t", "tray-state"}});
        return d.desk->wait_for([](const Json& m) { return m.value("t", std::string()) == "tray-state"; })["tray"];
    };
    EXPECT_EQ(tray_state(), Json::parse(R"({"tooltip":"Qel Vevu","labels":{"show":"Show Qel Vevu","hide":"Hide to tray","quit":"Quit"}})"));
    ok(d.page->invoke("tray_set_state", {{"tooltip", "Qel Vevu (2)"}, {"labels", {{"show", "Zeigen"}, {"hide", "Verbergen"}, {"quit", "Beenden"}}}}));
    EXPECT_EQ(tray_state(), Json::parse(R"j({"tooltip":"Qel Vevu (2)","labels":{"show":"Zeigen","hide":"Verbergen","quit":"Beenden"}})j"));
    // The labels lack "quit", so the call is refused as a whole: the tooltip keeps its earlier
    // text instead of becoming "x".
    const auto bad = d.page->invoke("tray_set_state", {{"tooltip", "x"}, {"labels", {{"show", "a"}, {"hide", "b"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(tray_state()["tooltip"], "Qel Vevu (2)");

    // Each step, then whether the main window shows.
    struct Step {
        Json message;
        bool visible;
    } steps[] = {
        {{{"t", "tray-menu"}, {"item", "hide"}}, false},
        {{{"t", "tray"}, {"button", "right"}, {"state", "up"}}, false},
        {{{"t", "tray"}, {"button", "left"}, {"state", "down"}}, false},
        {{{"t", "tray"}, {"button", "left"}, {"state", "double"}}, false},
        {{{"t", "tray-menu"}, {"item", "elsewhere"}}, false},
        {{{"t", "tray"}, {"button", "left"}, {"state", "up"}}, true},
        {{{"t", "tray-menu"}, {"item", "hide"}}, false},
        {{{"t", "tray-menu"}, {"item", "show"}}, true},
    };
    // Each step starts from the visibility the one before it left. Rows two to five must leave a
    // hidden window hidden: a right click, a left press, a double click and an unknown menu item
    // do nothing. Only the left button's "up" shows it, and the "hide" after that gives "show"
    // something to change.
    for (const auto& s : steps) {
        d.desk->send(s.message);
        // A round trip through the socket: the step has been handled by then.
        tray_state();
        ASSERT_TRUE(d.window("main"));
        EXPECT_EQ((*d.window("main"))["visible"], s.visible) << s.message.dump();
    }
    // Hidden to the tray, its place was kept.
    EXPECT_TRUE(fs::exists(d.home / "data" / "vode.qel.desktop" / "window.json"));

    // Quit ends the program at once with status 0, even with close-to-tray on, and the page is
    // never asked to save.
    ok(d.page->invoke("tray_options_set", {{"closeToTray", true}, {"startHidden", false}, {"autostart", false}}));
    d.desk->send(Json{{"t", "tray-menu"}, {"item", "quit"}});
    const auto status = d.app->child.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Searched after the exit, when the program can send nothing more; messages without a name
    // count as an empty one.
    for (const auto& m : d.page->received()) EXPECT_NE(m.value("name", std::string()), "zc-flush-before-close");
}

// Runs a private bus with a fake notification server on it, so the test can play the user's click.
// Bus and server are declared outside the inner scope and therefore outlive the program that talks
// to them.
TEST(WindowsE2e, ANotificationClickBringsTheMainWindowBackAndNamesItsChat) {
    // The daemon prints its address on descriptor 1, standard output, where the next line reads
    // it; --nofork keeps it a direct child of the test.
    ovik::test::LineChild bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const std::string address = bus.line();
    ASSERT_FALSE(address.empty());
    ovik::test::LineChild server({ovik::test::fake_program("fake-notifications"), address, "ok"});
    ASSERT_EQ(server.line(), "ready");
    const fs::path home = ovik::test::make_temp_dir();
    auto env = ovik::test::child_env(home);
    // An inherited address is dropped first. With the name in the environment twice, the program
    // could pick the old one and send its notifications to the real desktop.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    {
        ovik::test::Child app(OVIK_BINARY, env);
        // The program's first line of output is a JSON object with the port and token that both
        // clients need.
        const auto bridge = Json::parse(app.read_line(30s));
        const auto port = bridge.at("port").get<std::uint16_t>();
        const auto token = bridge.at("token").get<std::string>();
        auto page = BridgeClient::ipc(port, token, "main");
        auto desk = BridgeClient::platform(port, token);
        const auto main_window = [&] {
            for (const auto& w : desk->windows())
                if (w["label"] == "main") return w;
            return Json();
        };
        // The start shows and focuses the main window; the steps below begin after it has.
        const auto started_by = std::chrono::steady_clock::now() + 10s;
        while (main_window().value("focused", false) != true && std::chrono::steady_clock::now() < started_by)
            std::this_thread::sleep_for(20ms);

        ok(page->invoke("notify_clickthrough", {{"title", "Mira"}, {"body", "<i>hi</i>"}, {"cardId", "c1"}, {"vodeId", "v1"}}));
        // The body's angle brackets arrive escaped, so the tags show as text. The leading 1 is the
        // number that the click below refers to.
        EXPECT_EQ(server.line(), "notify 1|Qel Vevu|Mira|&lt;i&gt;hi&lt;/i&gt;|default,Open|vode.qel.desktop");
        // The same call without "vodeId" must be refused, since the click event carries both ids.
        const auto missing = page->invoke("notify_clickthrough", {{"title", "Mira"}, {"body", "x"}, {"cardId", "c1"}});
        EXPECT_FALSE(missing.ok);

        // Minimised and hidden when the user clicks the notification.
        desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "minimized"}, {"minimized", true}});
        ok(page->invoke("window_hide_to_tray"));
        // Confirms that the program knows the window is minimised, so the false after the click is
        // a real change.
        EXPECT_EQ(main_window()["minimized"], true);
        EXPECT_EQ(server.ask("click 1"), "ok");
        EXPECT_EQ(page->wait_event("proactive-notification-click"), Json::parse(R"({"cardId":"c1","vodeId":"v1"})"));
        // Read once, without polling: the program has to restore the window before the page hears
        // of the click.
        const auto w = main_window();
        EXPECT_EQ(w["minimized"], false);
        EXPECT_EQ(w["visible"], true);
        EXPECT_EQ(w["focused"], true);
    }
    // By now the inner scope has ended the program and the clients. The error code keeps a failed
    // removal from throwing.
    std::error_code ec;
    fs::remove_all(home, ec);
}
