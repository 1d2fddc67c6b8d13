#include "app/window_events.hpp"

#include "app/app.hpp"
#include "sync/round/schedule_loop.hpp"

namespace ovik::app {

void on_window_event(App& app, const platform::WindowEvent& event) {
    auto& shell = app.shell();
    auto& st = app.state();
    // Closing the main window hides it while the application lives in the tray.
    const bool hide = event.label == "main" && (st.tray.close_to_tray || st.tray.started_in_tray);
    if (event.label == "main" && st.sync.loop) {
        // The person came back or left; a close that does not hide to the tray is the last one.
        if (event.kind == "focus") {
            const bool focused = event.data.is_object() && event.data.value("focused", false);
            st.sync.loop->send(focused ? sync::SyncSignal::Focus : sync::SyncSignal::Away);
        } else if (event.kind == "close_requested" && !hide) {
            st.sync.loop->closing();
        }
    }
    if (event.label == "main" && (event.kind == "resized" || event.kind == "moved"))
        st.geometry.schedule_save(shell, app.runtime(), "main");
    // Saved before the window hides or the close guard acts, while it still has its place.
    if (event.kind == "close_requested" && (event.label == "main" || event.label == "popout-settings"))
        st.geometry.save(shell, event.label);
    if (hide && event.kind == "close_requested") {
        try {
            shell.hide("main");
        } catch (const std::exception&) {
            // A window that cannot hide stays shown.
        }
    }
    st.close_guard.on_event(shell, app.runtime(), event, hide);
    if (event.kind != "destroyed") return;
    // The main window gone: every other window is asked to close, through the guard like any.
    if (event.label == "main") {
        for (const auto& label : shell.window_labels())
            if (label != "main") shell.request_close(label);
    }
    // The last window gone ends the application.
    if (shell.window_labels().empty()) shell.exit(0);
}

}  // namespace ovik::app
