#pragma once
// Living in the tray: the two flags that make closing the main window hide it, the options
// file `tray.json`, the start-hidden decision and the commands that show and hide the window.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::platform {
class Shell;
class Autostart;
}  // namespace ovik::platform

namespace ovik::app {

class CliState;
class WindowGeometry;

struct TrayOptions {
    bool close_to_tray = false;
    bool start_hidden = false;
    bool operator==(const TrayOptions&) const = default;
};

class TrayFlags {
public:
    static constexpr std::string_view state_key = "app";

    // `dir`: the folder of tray.json.
    explicit TrayFlags(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path file() const { return dir_ / "tray.json"; }

    std::atomic<bool> close_to_tray{false};
    std::atomic<bool> started_in_tray{false};

private:
    std::filesystem::path dir_;
};

// tray.json read leniently: a missing member is false, unknown ones are ignored; anything but
// one object of booleans (a repeated member, a non-boolean, trailing text) is none.
std::optional<TrayOptions> parse_tray_options(std::string_view text);
// Reads the file (absent or damaged: both false) and sets close_to_tray from it.
TrayOptions tray_options_load(TrayFlags& flags);
// Whether the main window stays hidden at start: a --tray start, or an autostart launch
// (`--hidden`) with startHidden set.
bool start_hidden_check(TrayFlags& flags, const CliState& cli, const std::vector<std::string>& args);

// The commands.
nlohmann::ordered_json tray_options_get(TrayFlags& flags, platform::Autostart& autostart);
void tray_options_set(TrayFlags& flags, platform::Autostart& autostart, bool close_to_tray, bool start_hidden,
                      bool autostart_on);
void window_show_from_tray(platform::Shell& shell);
// Saves the main window's geometry, then hides it.
void window_hide_to_tray(platform::Shell& shell, WindowGeometry& geometry);

}  // namespace ovik::app
