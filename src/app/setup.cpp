#include "app/setup.hpp"

#include "app/app.hpp"
#include "app/builder.hpp"
#include "app/webview_housekeeping.hpp"

namespace ovik::app {

void app_setup(App& app, const std::vector<std::string>& /*args*/) {
    // 1. The running version.
    set_app_version(kVersion);

    // 2. The web view's crash reports and HTTP cache.
    webview_housekeeping(app);

    // 14. The main window: shown and focused. (Geometry, tray start and the steps between
    // arrive with their own subsystems.)
    auto& shell = app.shell();
    if (!shell.window("main")) return;
    shell.show("main");
    shell.focus("main");
}

}  // namespace ovik::app
