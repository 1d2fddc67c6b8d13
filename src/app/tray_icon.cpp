/*
 * Creates the tray icon and turns its events into window actions or the program's exit. Menu
 * events go by item name, other events to the click handler.
 */
#include "app/tray_icon.hpp"

#include "app/tray_options.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"

namespace ovik::app {

platform::TrayLabels tray_start_labels() { return {"Show Qel Vevu", "Hide to tray", "Quit"}; }

void setup_tray(platform::Shell& shell, TrayFlags& flags, WindowGeometry& geometry) {
    // The handler holds references, so the shell, flags and geometry must outlive the tray icon.
    shell.create_tray("Qel Vevu", tray_start_labels(), [&shell, &flags, &geometry](const platform::TrayEvent& ev) {
        if (ev.kind == "menu") {
            tray_menu_event(shell, flags, geometry, ev.item);
        } else {
            tray_icon_click(shell, ev);
        }
    });
}

// An item name not listed here is ignored.
void tray_menu_event(platform::Shell& shell, TrayFlags& flags, WindowGeometry& geometry, const std::string& item) {
    if (item == "show") {
        window_show_from_tray(shell);
    } else if (item == "hide") {
        window_hide_to_tray(shell, geometry);
    } else if (item == "quit") {
        // Straight out: no window is asked to close, so the close guard does not run.
        flags.close_to_tray = false;
        flags.started_in_tray = false;
        shell.exit(0);
    }
}

void tray_icon_click(platform::Shell& shell, const platform::TrayEvent& event) {
    // Acts on the release alone, so a press and its release show the window once.
    if (event.kind == "click" && event.button == "left" && event.state == "up") window_show_from_tray(shell);
}

void tray_set_state(platform::Shell& shell, const std::string& tooltip, const platform::TrayLabels& labels) {
    // Checked first, so without an icon the caller gets an error before either setter runs.
    if (!shell.has_tray()) throw Error("no tray icon");
    shell.set_tray_labels(labels);
    shell.set_tray_tooltip(tooltip);
}

}  // namespace ovik::app
