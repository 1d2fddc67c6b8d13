#pragma once
// Starting at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vode.qel.desktop.desktop,
// whose Exec runs the program with `--hidden`. Enabled while the entry exists and does not say
// Hidden=true (the desktop's own way of switching an entry off).
#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::platform {

class Autostart {
public:
    static constexpr std::string_view state_key = "app";

    // `config_dir`: the XDG configuration folder; `program`: the executable to start.
    Autostart(std::filesystem::path config_dir, std::string program);

    bool enabled() const;
    // Throw ovik::Error with the system's text.
    void enable() const;
    void disable() const;

    std::filesystem::path entry_path() const;

private:
    std::filesystem::path config_dir_;
    std::string program_;
};

// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path config_home();
// The running executable's path.
std::string current_exe();

// One argument of a desktop entry's Exec value, quoted by the Desktop Entry rules (reserved
// characters quoted, '%' doubled, then the string escapes of the file format).
std::string desktop_exec_arg(std::string_view arg);

}  // namespace ovik::platform
