/*
 * Opens a pop-out window through the shell, or reuses the one already open under that label. The
 * label alone selects size and window settings, with one general set for labels not singled out.
 * Just the settings window is placed and shown here; other kinds are left hidden after creation.
 */
#include "app/popout.hpp"

#include "app/window_geometry.hpp"
#include "core/error.hpp"

namespace ovik::app {

platform::WindowConfig popout_config(const std::string& label, const std::string& query, const std::string& title) {
    platform::WindowConfig c;
    c.label = label;
    c.title = title;
    c.url = "index.html?" + query;  // verbatim
    c.visible = false;
    if (label == "popout-qel") {
        c.width = 200, c.height = 240;
        c.kind.transparent = true;
        c.kind.decorations = false;
        c.kind.resizable = false;
        c.kind.always_on_top = true;
        c.kind.focus_on_create = false;
        c.kind.skip_taskbar = true;
    } else if (label == "popout-discord") {
        c.width = 320, c.height = 200;
        c.kind.focus_on_create = false;
        c.kind.skip_taskbar = true;
    } else {
        c.width = 1320, c.height = 860;
        c.kind.min_width = 860, c.kind.min_height = 560;
    }
    return c;
}

void popout_open(platform::Shell& shell, WindowGeometry& geometry, const std::string& label, const std::string& query, const std::string& title) {
    if (!label.starts_with("popout-")) throw Error("Not a pop-out window.");
    auto ignore = [](auto&& f) {
        try {
            f();
        } catch (const std::exception&) {
            // A window step that fails leaves the window as it is.
        }
    };
    if (shell.window(label)) {
        // These two are left untouched when asked for again. For any open window the new query and
        // title are dropped.
        if (label != "popout-qel" && label != "popout-discord") {
            ignore([&] { shell.unminimize(label); });
            ignore([&] { shell.show(label); });
            ignore([&] { shell.focus(label); });
        }
        return;
    }
    // Not wrapped in ignore: a window that cannot be created fails the command.
    shell.create_window(popout_config(label, query, title));
    if (label == "popout-settings") {
        // Runs while the window is still hidden; the maximised state it returns is applied after
        // showing.
        const bool maximized = geometry.restore(shell, label);
        ignore([&] { shell.show(label); });
        ignore([&] { shell.focus(label); });
        if (maximized) ignore([&] { shell.maximize(label); });
    }
}

}  // namespace ovik::app
