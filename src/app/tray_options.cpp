/*
 * Keeps the tray options in a small JSON file and shows or hides the main window. A load passes
 * the file's text through the strict parse, takes the defaults when either gives nothing, and
 * copies close_to_tray into the shared TrayFlags, which the window events read. A set goes the
 * other way: the file first, then the flag, then the autostart entry, so an exception at one step
 * leaves the later ones as they were.
 */
#include "app/tray_options.hpp"

#include <fstream>
#include <iterator>

#include "app/cli.hpp"
#include "app/ignore_failure.hpp"
#include "app/window_geometry.hpp"
#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "platform/autostart.hpp"
#include "platform/shell.hpp"

namespace fs = std::filesystem;

namespace ovik::app {

std::optional<TrayOptions> parse_tray_options(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    TrayOptions out;
    // Values collect in a local, so a bad second member also discards a good first one:
    // {"closeToTray":true,"startHidden":1} gives none, and the load then uses false for both.
    for (auto [name, target] : {std::pair{"closeToTray", &out.close_to_tray}, std::pair{"startHidden", &out.start_hidden}}) {
        auto it = doc.find(name);
        if (it == doc.end()) continue;
        if (!it->is_boolean()) return std::nullopt;
        *target = it->get<bool>();
    }
    return out;
}

TrayOptions tray_options_load(TrayFlags& flags) {
    std::error_code ec;
    fs::create_directories(flags.file().parent_path(), ec);
    std::ifstream in(flags.file(), std::ios::binary);
    std::optional<TrayOptions> options;
    if (in) options = parse_tray_options(std::string(std::istreambuf_iterator<char>(in), {}));
    const TrayOptions result = options.value_or(TrayOptions{});
    flags.close_to_tray = result.close_to_tray;
    return result;
}

bool start_hidden_check(TrayFlags& flags, const CliState& cli, const std::vector<std::string>& args) {
    if (auto record = cli.record(); record && record->tray) return true;
    if (!tray_options_load(flags).start_hidden) return false;
    // Starts at 1 because args[0] is by custom the program itself.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--hidden") return true;
    return false;
}

nlohmann::ordered_json tray_options_get(TrayFlags& flags, platform::Autostart& autostart) {
    const TrayOptions options = tray_options_load(flags);
    bool on = false;
    try {
        on = autostart.enabled();
    } catch (const std::exception&) {
        // An unreadable autostart entry counts as off.
    }
    nlohmann::ordered_json out;
    out["closeToTray"] = options.close_to_tray;
    out["startHidden"] = options.start_hidden;
    out["autostart"] = on;
    return out;
}

void tray_options_set(TrayFlags& flags, platform::Autostart& autostart, bool close_to_tray, bool start_hidden,
                      bool autostart_on) {
    const fs::path path = flags.file();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // With an empty folder, file() is just "tray.json" and has no parent; refused here, before
    // anything lands in the working directory.
    if (path.parent_path().empty()) throw Error("no config directory");
    nlohmann::ordered_json doc;
    doc["closeToTray"] = close_to_tray;
    doc["startHidden"] = start_hidden;
    // Through a temporary file: a torn write would lose the options.
    core::write_atomic(path.string(), doc.dump());
    // Set only after the write, so a write that throws leaves the flag as it was.
    flags.close_to_tray = close_to_tray;
    if (autostart_on) {
        autostart.enable();
    } else {
        autostart.disable();
    }
}

void window_show_from_tray(platform::Shell& shell) {
    if (!shell.window("main")) return;
    // Each call is wrapped separately so that one failure does not keep the next from being tried.
    // Focus comes last, once the window is visible and restored.
    for (auto step : {&platform::Shell::show, &platform::Shell::unminimize, &platform::Shell::focus})
        ignore_failure([&] { (shell.*step)("main"); });
}

void window_hide_to_tray(platform::Shell& shell, WindowGeometry& geometry) {
    if (!shell.window("main")) return;
    geometry.save(shell, "main");
    ignore_failure([&] { shell.hide("main"); });
}

}  // namespace ovik::app
