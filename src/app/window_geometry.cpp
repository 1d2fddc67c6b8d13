/*
 * Saves a window's centre, logical size and maximised state as JSON, and puts the window back from
 * that record. Both directions work on the GeometryWindow queries, which ShellWindow answers from
 * the shell's window record, so the arithmetic does not depend on the shell. Places are physical
 * pixels and saved sizes are logical units, so each crossing between them multiplies or divides by
 * a scale. A restore must set the size before the place, since the place is worked out from the
 * size the window then has.
 */
#include "app/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/json_strict.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace ovik::app {

namespace {

// Logical units, like the saved size they are compared with.
struct MinSize {
    double width, height;
};

MinSize min_size(std::string_view label) { return label == "main" ? MinSize{720, 480} : MinSize{860, 560}; }

void make_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

std::optional<std::int32_t> int32_of(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
}

// Nothing when the key is missing or null; false in `ok` when it holds no number.
std::optional<double> size_of(const nlohmann::json& obj, const char* key, bool& ok) {
    const auto it = obj.find(key);
    // Null must read as unset because dump_saved_geometry writes it for a missing size.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<double>();
}

// Clamps before the cast, because converting a double outside the integer's range is undefined:
// 3e9 becomes 2147483647. Halves round away from zero, so 10.5 gives 11 and -10.5 gives -11.
std::int32_t clamp_int32(double v) {
    const double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::round(v), lo, hi));
}

}  // namespace

// The label goes into the name unchanged: "popout-settings" gives window-popout-settings.json.
std::filesystem::path geometry_file_path(const std::filesystem::path& dir, std::string_view label) {
    if (label == "main") return dir / "window.json";
    return dir / ("window-" + std::string(label) + ".json");
}

std::optional<SavedGeometry> parse_saved_geometry(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The centre is the one required part; a record without a size can still place the window.
    if (!doc.is_object() || !doc.contains("x") || !doc.contains("y")) return std::nullopt;
    const auto x = int32_of(doc["x"]), y = int32_of(doc["y"]);
    if (!x || !y) return std::nullopt;
    SavedGeometry saved{*x, *y};
    bool ok = true;
    saved.w = size_of(doc, "w", ok);
    saved.h = size_of(doc, "h", ok);
    // A size of the wrong type spoils the whole record, not just that member.
    if (!ok) return std::nullopt;
    if (const auto it = doc.find("maximized"); it != doc.end()) {
        if (!it->is_boolean()) return std::nullopt;
        saved.maximized = it->get<bool>();
    }
    return saved;
}

std::string dump_saved_geometry(const SavedGeometry& saved) {
    nlohmann::ordered_json out;
    out["x"] = saved.x;
    out["y"] = saved.y;
    out["w"] = saved.w ? nlohmann::ordered_json(*saved.w) : nlohmann::ordered_json(nullptr);
    out["h"] = saved.h ? nlohmann::ordered_json(*saved.h) : nlohmann::ordered_json(nullptr);
    out["maximized"] = saved.maximized;
    return out.dump();
}

// A missing file, one that cannot be opened and one that does not parse all give nothing, so
// callers need a single fallback.
std::optional<SavedGeometry> load_saved_geometry(const std::filesystem::path& dir, std::string_view label) {
    make_dir(dir);
    std::ifstream in(geometry_file_path(dir, label), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse_saved_geometry(text.str());
}

void save_window_geometry(const std::filesystem::path& dir, GeometryWindow& window) {
    const std::string label = window.label();
    // A minimised window has no useful place, so the earlier record stays. A failed query counts
    // as not minimised.
    if (window.minimized().value_or(false)) return;
    // Starts from the old record so that saving a maximised window changes the flag alone and
    // keeps the last normal place and size. Without an old record the centre is 0,0 and the size
    // unset.
    SavedGeometry saved = load_saved_geometry(dir, label).value_or(SavedGeometry{});
    if (window.maximized().value_or(false)) {
        saved.maximized = true;
    } else {
        saved.maximized = false;
        const double scale = window.scale().value_or(1.0);
        // At scale 1.5, an inner size of 1200 by 900 with its corner at 100,50 is saved as 800 by
        // 600 logical, centre 700,500. The centre needs both size and corner, so a failed size
        // query leaves the old place too.
        if (const auto inner = window.inner_size()) {
            saved.w = inner->first / scale;
            saved.h = inner->second / scale;
            if (const auto outer = window.outer_position()) {
                saved.x = clamp_int32(static_cast<double>(outer->first) + inner->first / 2);
                saved.y = clamp_int32(static_cast<double>(outer->second) + inner->second / 2);
            }
        }
    }
    make_dir(dir);
    // Atomic, unlike an in-place rewrite: a torn write would lose the whole record.
    try {
        core::write_atomic(geometry_file_path(dir, label).string(), dump_saved_geometry(saved));
    } catch (const std::exception& caught) {
        std::cerr << "[app] a window's place could not be saved: " << caught.what() << "\n";
    }
}

// Finds the monitor holding the saved centre, sets the size within that monitor's limits, then
// sets the place. Without such a monitor only the size is applied. The maximised flag is returned
// for the caller to act on, and false also stands for no usable record.
bool restore_window_geometry(const std::filesystem::path& dir, GeometryWindow& window) {
    const std::string label = window.label();
    const auto saved = load_saved_geometry(dir, label);
    if (!saved) return false;
    const auto monitors = window.monitors();
    const auto holder = std::find_if(monitors.begin(), monitors.end(), [&](const MonitorRect& m) {
        // Right and bottom edges are exclusive, so a centre at x 1920 belongs to the monitor
        // starting there and not to the one spanning 0 to 1920. The sum is 64-bit so that it
        // cannot overflow.
        return m.x <= saved->x && saved->x < static_cast<std::int64_t>(m.x) + m.width && m.y <= saved->y &&
               saved->y < static_cast<std::int64_t>(m.y) + m.height;
    });
    const bool held = holder != monitors.end();
    const bool sized = saved->w && saved->h;
    if (!held && !sized) return saved->maximized;

    if (sized) {
        std::optional<std::pair<double, double>> bound;
        if (held) {
            // The monitor in logical units, to match the saved size: 3840 by 2160 at scale 1.5
            // bounds the window to 2560 by 1440.
            bound = std::pair{holder->width / holder->scale, holder->height / holder->scale};
        } else {
            const double scale = window.scale().value_or(1.0);
            // With the saved monitor gone, the one the window is on now sets the bound, matched by
            // its origin. When none matches, the size has a minimum but no maximum.
            if (const auto now = window.current_monitor()) {
                const auto same = std::find_if(monitors.begin(), monitors.end(),
                                               [&](const MonitorRect& m) { return m.x == now->x && m.y == now->y; });
                if (same != monitors.end()) bound = std::pair{same->width / scale, same->height / scale};
            }
        }
        const auto min = min_size(label);
        double width = std::max(*saved->w, min.width), height = std::max(*saved->h, min.height);
        if (bound) {
            // The bound is itself raised to the minimum, so the minimum wins on a small monitor:
            // for "main" and a bound of 800 by 450, a saved 1000 by 700 becomes 800 by 480.
            width = std::min(width, std::max(bound->first, min.width));
            height = std::min(height, std::max(bound->second, min.height));
        }
        window.set_inner_size(width, height);
        // The saved centre is on no monitor now: the system places the window.
        if (!held) return saved->maximized;
    }

    // Asked after set_inner_size, so that the centring uses the size the window has now, not the
    // one it was created with.
    const auto outer = window.outer_size();
    if (!outer) return saved->maximized;
    const double scale = window.scale().value_or(1.0);
    // Converts the size from the window's present scale to the target monitor's: 1200 pixels at
    // scale 1 count as 1800 on a monitor at 1.5.
    const double width = outer->first * holder->scale / scale, height = outer->second * holder->scale / scale;
    const double right = static_cast<double>(holder->x) + holder->width, bottom = static_cast<double>(holder->y) + holder->height;
    // Turns the centre into a left edge, then keeps the window on the monitor. For a monitor from
    // 0 to 1920, a centre of 1800 and width 1000, 1300 is pulled back to 920. A window wider than
    // the monitor starts at its left edge, because the max is applied last; the top works the same
    // way.
    const double left = std::max(std::min(saved->x - width / 2, right - width), static_cast<double>(holder->x));
    const double top = std::max(std::min(saved->y - height / 2, bottom - height), static_cast<double>(holder->y));
    window.set_outer_position(clamp_int32(left), clamp_int32(top));
    return saved->maximized;
}

namespace {

// The shell's window record: its size in logical units, its place in physical pixels, like
// the monitors. The scale is the window's own where the shell has one, else its monitor's.
class ShellWindow final : public GeometryWindow {
public:
    // Keeps a reference to the shell, which must outlive this object.
    ShellWindow(platform::Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

    std::string label() const override { return label_; }
    std::optional<bool> minimized() const override {
        const auto s = state();
        return s ? std::optional(s->minimized) : std::nullopt;
    }
    std::optional<bool> maximized() const override {
        const auto s = state();
        return s ? std::optional(s->maximized) : std::nullopt;
    }
    std::optional<double> scale() const override {
        const auto s = state();
        if (!s) return std::nullopt;
        return factor(*s);
    }
    std::optional<std::pair<int, int>> inner_size() const override {
        const auto s = state();
        if (!s) return std::nullopt;
        const double f = factor(*s);
        // The record's size is logical while the interface promises physical: 720 at scale 1.25
        // gives 900.
        return std::pair{static_cast<int>(std::lround(s->width * f)), static_cast<int>(std::lround(s->height * f))};
    }
    std::optional<std::pair<int, int>> outer_position() const override {
        const auto s = state();
        if (!s) return std::nullopt;
        // Already physical, so no scale is applied.
        return std::pair{s->x, s->y};
    }
    // The shell reports no frame: the outer size is the inner one.
    std::optional<std::pair<int, int>> outer_size() const override { return inner_size(); }
    std::vector<MonitorRect> monitors() const override {
        // A shell that is not also a MonitorSource gives an empty list; a restore then finds no
        // holder and sets at most the size.
        const auto* source = dynamic_cast<const platform::MonitorSource*>(&shell_);
        return source ? source->monitors() : std::vector<MonitorRect>{};
    }
    std::optional<MonitorRect> current_monitor() const override {
        const auto s = state();
        return s ? monitor_of(*s) : std::nullopt;
    }
    void set_inner_size(double width, double height) override {
        try {
            // The shell takes whole logical units, so a saved 533.33 is applied as 533.
            shell_.set_inner_size(label_, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
        } catch (const std::exception&) {
            // The window keeps its size.
        }
    }
    void set_outer_position(int x, int y) override {
        try {
            shell_.set_outer_position(label_, x, y);
        } catch (const std::exception&) {
            // The window keeps its place.
        }
    }

private:
    // The monitor that holds the window's centre, else its top-left corner (the centre taken
    // at the window's own scale, or 1 without one).
    std::optional<MonitorRect> monitor_of(const platform::WindowState& s) const {
        // Must not call factor() for the scale: factor() calls this function when the window has
        // none, and the two would recurse without end.
        const double f = s.scale.value_or(1.0);
        const int cx = s.x + static_cast<int>(s.width * f / 2), cy = s.y + static_cast<int>(s.height * f / 2);
        const auto list = monitors();
        // The centre is tried against the whole list before the corner, so a window across two
        // monitors goes to the one with its centre. At 100 with width 800 and scale 1.5, the
        // centre is 700.
        for (const auto& [px, py] : {std::pair{cx, cy}, std::pair{s.x, s.y}}) {
            for (const auto& m : list)
                if (m.x <= px && px < m.x + m.width && m.y <= py && py < m.y + m.height) return m;
        }
        return std::nullopt;
    }

    double factor(const platform::WindowState& s) const {
        if (s.scale) return *s.scale;
        const auto m = monitor_of(s);
        return m ? m->scale : 1.0;
    }

    // Asks the shell anew for each query, so a value read after a setter is not a stale copy. An
    // exception becomes nothing, the same answer as for an absent window.
    std::optional<platform::WindowState> state() const {
        try {
            return shell_.window(label_);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    platform::Shell& shell_;
    std::string label_;
};

}  // namespace

std::unique_ptr<GeometryWindow> shell_geometry_window(platform::Shell& shell, std::string label) {
    return std::make_unique<ShellWindow>(shell, std::move(label));
}

void WindowGeometry::save(platform::Shell& shell, const std::string& label) {
    // Without this check an absent window would fail every query, count as neither minimised nor
    // maximised, and still have its record rewritten with the maximised flag cleared.
    if (!shell.window(label)) return;
    save_window_geometry(dir_, *shell_geometry_window(shell, label));
}

bool WindowGeometry::restore(platform::Shell& shell, const std::string& label) {
    if (!shell.window(label)) return false;
    return restore_window_geometry(dir_, *shell_geometry_window(shell, label));
}

void WindowGeometry::schedule_save(platform::Shell& shell, core::Runtime& runtime, const std::string& label) {
    // The first call of a burst starts the timer and the others return at once. They lose nothing,
    // because the save reads the window's place when the timer fires, not when it was scheduled.
    if (save_pending_.exchange(true)) return;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): self, shell, runtime outlive the runtime's tasks
    runtime.spawn("window geometry save", [](WindowGeometry& self, platform::Shell& shell, core::Runtime& runtime,
                                             std::string label) -> core::Task<void> {
        // Shared with the stop callback, so the timer is still alive whenever that callback
        // cancels it.
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, self.delay_);
        core::CancelOnStop stop(runtime.stop_token(), timer->get_executor(), [timer] { timer->cancel(); });
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Cleared before the save, so a move that arrives while it runs can schedule another.
        self.save_pending_ = false;
        if (ec) co_return;  // shutting down
        self.save(shell, label);
    }(*this, shell, runtime, label));
}

}  // namespace ovik::app
