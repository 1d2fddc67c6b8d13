#pragma once
// The tray icon "main": made by the setup hook with the start-up labels, its menu and its
// click handlers, and `tray_set_state`, through which the page gives its own texts.
#include <string>

#include "ipc/record_decode.hpp"
#include "platform/tray_types.hpp"

namespace ovik::platform {
class Shell;
}

namespace ovik::app {

class TrayFlags;
class WindowGeometry;

// The labels until the page sends its own.
platform::TrayLabels tray_start_labels();

// Makes the tray; throws the shell's text when it cannot (the setup hook drops it).
void setup_tray(platform::Shell& shell, TrayFlags& flags, WindowGeometry& geometry);
// What the tray's menu item and the icon's clicks do.
void tray_menu_event(platform::Shell& shell, TrayFlags& flags, WindowGeometry& geometry, const std::string& item);
void tray_icon_click(platform::Shell& shell, const platform::TrayEvent& event);

// The command: "no tray icon" before the tray exists.
void tray_set_state(platform::Shell& shell, const std::string& tooltip, const platform::TrayLabels& labels);

}  // namespace ovik::app

template <>
struct ovik::ipc::Record<ovik::platform::TrayLabels> {
    static constexpr std::string_view name = "TrayLabels";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        ipc::field::required("show", &platform::TrayLabels::show),
        ipc::field::required("hide", &platform::TrayLabels::hide),
        ipc::field::required("quit", &platform::TrayLabels::quit),
    };
};
