/*
 * Starts the built program as a child process and checks it purely from outside. The port and
 * token come from the first line it prints, and each later connection depends on them. One client
 * then speaks as the page and sends commands, while a second speaks as the desktop, reads the
 * window list and sends window events. The steps share one running program, and closing its window
 * comes last because that ends it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::BridgeRefused;
using ovik::test::Json;
using ovik::test::Child;
using ovik::test::child_env;
using ovik::test::make_temp_dir;
using ovik::test::read_file;

TEST(BridgeE2e, DrivesTheRealProgramThroughTheBridge) {
    const auto home = make_temp_dir();
    {
        // Lives in an inner scope, so the child is finished with before its home folder is
        // removed.
        Child app(OVIK_BINARY, child_env(home));

        // The bridge line on stdout, and the same in bridge.json (0600).
        const std::string line = app.read_line(30s);
        const Json bridge = Json::parse(line);
        ASSERT_TRUE(bridge["port"].is_number_unsigned());
        ASSERT_TRUE(bridge["token"].is_string());
        const auto port = bridge["port"].get<std::uint16_t>();
        const auto token = bridge["token"].get<std::string>();
        const auto file = home / "data" / "vode.qel.desktop" / "bridge.json";
        // Compared as text, not as parsed JSON: a different key order or spacing would fail too.
        EXPECT_EQ(read_file(file), line);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600, read
        // and write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The address names a window but carries no token, so the constructor has to throw.
        // Getting past it is the failure.
        try {
            BridgeClient refused(port, "/ipc?window=main");
            ADD_FAILURE() << "the bridge let a client in without the token";
        } catch (const BridgeRefused& e) {
            EXPECT_EQ(e.status, 401);
        }

        auto page = BridgeClient::ipc(port, token, "main");

        auto r = page->invoke("path_exists", {{"path", home.string()}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, true);
        r = page->invoke("path_exists", {{"path", (home / "no-such-thing").string()}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, false);

        // Only the program's own pointer file, and nothing else, is written.
        const std::string elsewhere = (home / "pointers" / "data-dir.txt").string();
        r = page->invoke("data_dir_set", {{"pointerPath", elsewhere}, {"dir", "/srv/library one"}});
        EXPECT_EQ(r.error, "not a data folder pointer file");
        // A refused call must not even have created the parent folder.
        EXPECT_FALSE(std::filesystem::exists(home / "pointers"));
        const std::string pointer = (home / "data" / "vode.qel.desktop" / "ovik-data-dir-acc2.txt").string();
        r = page->invoke("data_dir_set", {{"pointerPath", pointer}, {"dir", "/srv/library one"}});
        ASSERT_TRUE(r.ok) << r.error;
        // Success is a null reply, which says nothing about the file, so the path is read back
        // with data_dir_get.
        EXPECT_EQ(r.value, nullptr);
        r = page->invoke("data_dir_get", {{"pointerPath", pointer}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, "/srv/library one");

        r = page->invoke("nope_nope");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Command nope_nope not found");

        r = page->invoke("data_dir_get", Json::object());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error,
                  "invalid args `pointerPath` for command `data_dir_get`: command data_dir_get missing required key pointerPath");

        // What the program did to its main window, as the desktop sees it.
        // The bridge answers before the start-up hook has shown the window: wait for it.
        auto desktop = BridgeClient::platform(port, token);
        Json windows = desktop->windows();
        // Up to 1000 tries, 10 ms apart, so at least 10 seconds before giving up. The checks after
        // the loop then report what was wrong.
        for (int i = 0; i < 1000 && !(windows.size() == 1 && windows[0]["visible"] == true); ++i) {
            std::this_thread::sleep_for(10ms);
            windows = desktop->windows();
        }
        ASSERT_EQ(windows.size(), 1u) << windows.dump();
        EXPECT_EQ(windows[0]["label"], "main");
        EXPECT_EQ(windows[0]["title"], "Qel Vevu");
        EXPECT_EQ(windows[0]["width"], 1100);
        EXPECT_EQ(windows[0]["height"], 740);
        EXPECT_EQ(windows[0]["visible"], true);

        // Closing the main window ends the program with status 0.
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        // The second close goes through at once (the first waits for the page to save).
        desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        const auto status = app.wait_exit(30s);
        ASSERT_TRUE(status.has_value()) << "the program did not exit after its main window closed";
        // The exit code means something only if the program ended by itself. Death by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    std::filesystem::remove_all(home);
}
