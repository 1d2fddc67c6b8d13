// Window geometry: the record's file, the save's fallbacks, the restore onto monitors, and the
// debounced save folding a burst of moves into one.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/window_geometry.hpp"
#include "core/runtime.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using app::MonitorRect;
using app::SavedGeometry;

namespace {

// Answers each query from a plain field, where nullopt stands for a query that failed. The setters
// only record their arguments, so sized and placed stay nullopt when the code under test never
// calls them.
struct FakeWindow final : app::GeometryWindow {
    std::string name = "main";
    std::optional<bool> is_minimized = false, is_maximized = false;
    std::optional<double> factor = 1.0;
    std::optional<std::pair<int, int>> inner{{1000, 700}}, position{{100, 50}}, outer{{1000, 700}};
    std::vector<MonitorRect> screens;
    std::optional<MonitorRect> on;
    std::optional<std::pair<double, double>> sized;
    std::optional<std::pair<int, int>> placed;

    std::string label() const override { return name; }
    std::optional<bool> minimized() const override { return is_minimized; }
    std::optional<bool> maximized() const override { return is_maximized; }
    std::optional<double> scale() const override { return factor; }
    std::optional<std::pair<int, int>> inner_size() const override { return inner; }
    std::optional<std::pair<int, int>> outer_position() const override { return position; }
    std::optional<std::pair<int, int>> outer_size() const override { return outer; }
    std::vector<MonitorRect> monitors() const override { return screens; }
    std::optional<MonitorRect> current_monitor() const override { return on; }
    void set_inner_size(double w, double h) override { sized = {w, h}; }
    void set_outer_position(int x, int y) override { placed = {x, y}; }
};

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// A record needs x and y as whole numbers that fit an int, and one member of the wrong type or a
// repeated key discards all of it. 2147483648 is one past the int range. A missing or null w or h
// is merely unknown, a missing maximized means false, and an unfamiliar member such as other is
// ignored.
TEST(WindowGeometry, TheRecordReadsWholeOrAsAbsent) {
    struct Case {
        std::string text;
        std::optional<SavedGeometry> want;
    } cases[] = {
        {R"({"x":10,"y":-20,"w":800.5,"h":600,"maximized":true})", SavedGeometry{10, -20, 800.5, 600.0, true}},
        {R"({"x":1,"y":2})", SavedGeometry{1, 2, std::nullopt, std::nullopt, false}},
        {R"({"x":1,"y":2,"w":null,"h":3,"other":[1]})", SavedGeometry{1, 2, std::nullopt, 3.0, false}},
        {R"({"y":2,"w":3,"h":3})", std::nullopt},
        {R"({"x":1.5,"y":2})", std::nullopt},
        {R"({"x":2147483648,"y":2})", std::nullopt},
        {R"({"x":1,"y":2,"w":"wide"})", std::nullopt},
        {R"({"x":1,"y":2,"maximized":1})", std::nullopt},
        {R"({"x":1,"x":1,"y":2})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"{\"x\":1,", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_saved_geometry(c.text), c.want) << c.text;
    // An unknown size is written as null rather than left out, and a whole size keeps its decimal
    // point, as in 480.0.
    EXPECT_EQ(app::dump_saved_geometry({-3, 4, std::nullopt, 480.0, false}), R"({"x":-3,"y":4,"w":null,"h":480.0,"maximized":false})");
    // The main window uses the bare name; another label is added after a dash, so the two windows
    // do not share a record.
    EXPECT_EQ(app::geometry_file_path("/d", "main"), "/d/window.json");
    EXPECT_EQ(app::geometry_file_path("/d", "popout-settings"), "/d/window-popout-settings.json");
}

TEST(WindowGeometry, SaveWritesTheCentreAndLogicalSizeAndKeepsTheNormalPlaceWhenMaximised) {
    test::TempFolder tmp;
    const auto dir = std::filesystem::path(tmp.path()) / "app";
    const auto file = app::geometry_file_path(dir, "main");
    FakeWindow w;
    w.factor = 2.0;
    w.inner = {{1601, 1000}};
    w.position = {{-1000, 20}};
    // The centre is in physical pixels: x is -1000 + 1601 / 2 = -200, with the half cut to 800,
    // and y is 20 + 1000 / 2 = 520. The size is logical, so it is divided by the scale: 1601 / 2.0
    // = 800.5 and 1000 / 2.0 = 500.
    app::save_window_geometry(dir, w);
    EXPECT_EQ(read(file), R"({"x":-200,"y":520,"w":800.5,"h":500.0,"maximized":false})");

    // Maximised: the last normal place stays, flagged; minimised: the file is not touched.
    w.is_maximized = true;
    // Measured afresh this would be 1500 by 1000, so the unchanged 800.5 by 500 shows that the old
    // size was carried over.
    w.inner = {{3000, 2000}};
    app::save_window_geometry(dir, w);
    EXPECT_EQ(read(file), R"({"x":-200,"y":520,"w":800.5,"h":500.0,"maximized":true})");
    w.is_minimized = true;
    // The record goes on saying maximized although the window no longer does, which shows that a
    // minimised window's save changes nothing.
    w.is_maximized = false;
    app::save_window_geometry(dir, w);
    EXPECT_EQ(read(file), R"({"x":-200,"y":520,"w":800.5,"h":500.0,"maximized":true})");

    // A damaged file counts as none; failed queries keep what there is (here: nothing).
    write(file, R"({"y":1})");
    // Unknown minimised and maximised states count as false and an unknown scale as 1.0, so 1000
    // by 700 is saved as it is. Without a position or a usable record the centre becomes 0,0.
    FakeWindow blind;
    blind.is_minimized = std::nullopt;
    blind.is_maximized = std::nullopt;
    blind.factor = std::nullopt;
    blind.position = std::nullopt;
    app::save_window_geometry(dir, blind);
    EXPECT_EQ(read(file), R"({"x":0,"y":0,"w":1000.0,"h":700.0,"maximized":false})");
    // With the size query failing too, width and height come from the record just written.
    blind.inner = std::nullopt;
    app::save_window_geometry(dir, blind);
    EXPECT_EQ(read(file), R"({"x":0,"y":0,"w":1000.0,"h":700.0,"maximized":false})");
}

// The outer size is scaled to the monitor, halved and taken from the saved centre, then held
// inside the monitor. In the case that fits, 800 by 600 at 1.5 is 1200 by 900, so the corner is
// 960 - 600 = 360 and 540 - 450 = 90. At the right edge, 4400 - 500 = 3900 is pulled back to 1920
// + 2560 - 1000 = 3480. The answer is the record's maximized flag, or false without a record.
TEST(WindowGeometry, RestoreFitsTheSavedPlaceToTheMonitorThatHoldsItsCentre) {
    // The left monitor is 1920 / 1.5 = 1280 logical pixels wide, the limit in the too wide case.
    // When the centre lies on no monitor, the expected limit is the undivided 1920 by 1080, while
    // the window itself reports a scale of 1.0.
    const MonitorRect left{0, 0, 1920, 1080, 1.5}, right{1920, 0, 2560, 1440, 1.0};
    struct Case {
        const char* name;
        std::string label;
        std::string file;
        std::vector<MonitorRect> screens;
        std::optional<MonitorRect> on;
        std::optional<std::pair<int, int>> outer;
        bool answer;
        std::optional<std::pair<double, double>> size;
        std::optional<std::pair<int, int>> place;
    } cases[] = {
        {"no file", "main", "", {left}, left, {{1000, 700}}, false, std::nullopt, std::nullopt},
        {"fits: keeps its centre", "main", R"({"x":960,"y":540,"w":800,"h":600})", {left, right}, left, {{800, 600}},
         false, {{800, 600}}, {{360, 90}}},
        {"too wide: the monitor's logical width, pinned left", "main", R"({"x":960,"y":540,"w":5000,"h":600})",
         {left, right}, left, {{1280, 600}}, false, {{1280, 600}}, {{0, 90}}},
        {"too small: the label's minimum", "main", R"({"x":2000,"y":100,"w":300,"h":200,"maximized":true})",
         {left, right}, right, {{720, 480}}, true, {{720, 480}}, {{1920, 0}}},
        {"the settings pop-out's own minimum", "popout-settings", R"({"x":3000,"y":700,"w":100,"h":100})",
         {left, right}, right, {{860, 560}}, false, {{860, 560}}, {{2570, 420}}},
        {"pushed inside the right edge", "main", R"({"x":4400,"y":1400,"w":1000,"h":700})", {left, right}, right,
         {{1000, 700}}, false, {{1000, 700}}, {{3480, 740}}},
        {"centre unplugged: sized by the monitor it is on, not placed", "main",
         R"({"x":-5000,"y":0,"w":5000,"h":5000})", {left, right}, left, {{1000, 700}}, false, {{1920, 1080}},
         std::nullopt},
        {"centre unplugged, on no monitor: no bound", "main", R"({"x":-5000,"y":0,"w":5000,"h":5000})", {left},
         std::nullopt, {{1000, 700}}, false, {{5000, 5000}}, std::nullopt},
        {"centre unplugged, no size", "main", R"({"x":-5000,"y":0,"maximized":true})", {left}, left, {{1, 1}},
         true, std::nullopt, std::nullopt},
        {"no size: placed only", "main", R"({"x":960,"y":540})", {left}, left, {{400, 300}}, false, std::nullopt,
         {{660, 315}}},
        {"outer size unknown: sized only", "main", R"({"x":960,"y":540,"w":800,"h":600})", {left}, left,
         std::nullopt, false, {{800, 600}}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempFolder tmp;
        if (!c.file.empty()) write(app::geometry_file_path(tmp.path(), c.label), c.file);
        FakeWindow w;
        w.name = c.label;
        w.screens = c.screens;
        w.on = c.on;
        w.outer = c.outer;
        EXPECT_EQ(app::restore_window_geometry(tmp.path(), w), c.answer) << c.name;
        EXPECT_EQ(w.sized, c.size) << c.name;
        EXPECT_EQ(w.placed, c.place) << c.name;
    }
}

namespace {

// A scheduled save reads the window from the runtime while the test may be moving it, so both
// sides take the mutex. It is mutable because window() is const.
struct OneWindowShell : test::RecordingShell {
    mutable std::mutex m;
    platform::WindowState state{"main", "Qel", 900, 600, 10, 20};
    std::optional<platform::WindowState> window(const std::string& label) const override {
        std::lock_guard lock(m);
        if (label != state.label) return std::nullopt;
        return state;
    }
    void move_to(int x) {
        std::lock_guard lock(m);
        state.x = x;
    }
};

// Polls for about 5 seconds, 500 tries of 10 ms, and looks once more at the end so that a file
// arriving during the last sleep still counts.
bool wait_for_file(const std::filesystem::path& file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(file);
}

}  // namespace

TEST(WindowGeometry, ABurstOfMovesIsSavedOnceAsTheWindowStandsAfterIt) {
    test::TempFolder tmp;
    const auto file = app::geometry_file_path(tmp.path(), "main");
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
    OneWindowShell shell;
    // Long enough that a burst descheduled on a loaded machine still falls inside one wait.
    app::WindowGeometry geometry(tmp.path(), std::chrono::milliseconds(500));
    for (int i = 0; i < 20; ++i) {
        shell.move_to(i);
        geometry.schedule_save(shell, runtime, "main");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(wait_for_file(file));
    // The last move left x at 19, so the centre is 19 + 900 / 2 = 469; saving the first position
    // would have given 450.
    EXPECT_EQ(read(file), R"({"x":469,"y":320,"w":900.0,"h":600.0,"maximized":false})");

    // Nothing else was waiting; a later move starts a new wait.
    std::filesystem::remove(file);
    // Longer than the 500 ms wait, so a second save left over from the burst would bring the
    // removed file back.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(std::filesystem::exists(file));
    shell.move_to(100);
    geometry.schedule_save(shell, runtime, "main");
    ASSERT_TRUE(wait_for_file(file));
    EXPECT_EQ(read(file), R"({"x":550,"y":320,"w":900.0,"h":600.0,"maximized":false})");
}
