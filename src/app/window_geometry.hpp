#pragma once
// Window geometry kept across starts: one small JSON file per window label (centre, logical
// size, maximised), saved on close and after moves, restored onto the monitor that holds the
// saved centre. Every failure is silent: a bad file counts as none, a failed write loses one save.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::core {
class Runtime;
}
#include "platform/monitors.hpp"

namespace ovik::platform {
class Shell;
}

namespace ovik::app {

struct SavedGeometry {
    std::int32_t x = 0, y = 0;        // centre, physical pixels of the virtual desktop
    std::optional<double> w, h;       // client area, logical units
    bool maximized = false;
    bool operator==(const SavedGeometry&) const = default;
};

using MonitorRect = platform::Monitor;

// What save and restore ask of a window. Queries answer nothing when they fail.
class GeometryWindow {
public:
    virtual ~GeometryWindow() = default;
    virtual std::string label() const = 0;
    virtual std::optional<bool> minimized() const = 0;
    virtual std::optional<bool> maximized() const = 0;
    virtual std::optional<double> scale() const = 0;
    virtual std::optional<std::pair<int, int>> inner_size() const = 0;      // physical
    virtual std::optional<std::pair<int, int>> outer_position() const = 0;  // physical
    virtual std::optional<std::pair<int, int>> outer_size() const = 0;      // physical
    virtual std::vector<MonitorRect> monitors() const = 0;
    virtual std::optional<MonitorRect> current_monitor() const = 0;
    virtual void set_inner_size(double width, double height) = 0;  // logical
    virtual void set_outer_position(int x, int y) = 0;             // physical
};

std::filesystem::path geometry_file_path(const std::filesystem::path& dir, std::string_view label);
std::optional<SavedGeometry> parse_saved_geometry(std::string_view text);
std::string dump_saved_geometry(const SavedGeometry& saved);
std::optional<SavedGeometry> load_saved_geometry(const std::filesystem::path& dir, std::string_view label);

void save_window_geometry(const std::filesystem::path& dir, GeometryWindow& window);
// Applies size and position; answers whether the record says maximised. Never shows the window.
bool restore_window_geometry(const std::filesystem::path& dir, GeometryWindow& window);

// The shell's window of `label` seen through the queries above.
std::unique_ptr<GeometryWindow> shell_geometry_window(platform::Shell& shell, std::string label);

// Saves and restores through the shell, and folds a burst of moves of a window into one save
// `delay` after the first (a timer on the runtime; at most one waits at a time).
class WindowGeometry {
public:
    static constexpr std::string_view state_key = "state";

    explicit WindowGeometry(std::filesystem::path dir, std::chrono::milliseconds delay = std::chrono::milliseconds(400))
        : dir_(std::move(dir)), delay_(delay) {}

    void save(platform::Shell& shell, const std::string& label);
    bool restore(platform::Shell& shell, const std::string& label);
    void schedule_save(platform::Shell& shell, core::Runtime& runtime, const std::string& label);
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> save_pending_{false};
};

}  // namespace ovik::app
