#include "app/window_events.hpp"

#include "app/app.hpp"

namespace ovik::app {

void on_window_event(App& app, const platform::WindowEvent& event) {
    auto& shell = app.shell();
    // Closing the main window ends the application (the close guard and the tray arrive with
    // their own subsystems).
    if (event.kind == "close_requested") {
        shell.destroy(event.label);
        if (event.label == "main") shell.exit(0);
    }
}

}  // namespace ovik::app
