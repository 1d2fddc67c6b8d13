#include "app/setup.hpp"

#include "app/app.hpp"
#include "app/builder.hpp"
#include "app/external_open.hpp"
#include "app/host_registration.hpp"
#include "core/ascii.hpp"
#include "app/webview_housekeeping.hpp"
#include "extensions/launch.hpp"
#include "extensions/registry/refresh.hpp"
#include "platform/paths.hpp"

namespace ovik::app {

void app_setup(App& app, const std::vector<std::string>& args) {
    // 1. The running version.
    set_app_version(kVersion);

    // 2. The web view's crash reports and HTTP cache.
    webview_housekeeping(app);

    // 3. Audio sessions: no per-process session naming exists here, so no watcher starts.

    // 9. The browser extension bridge: the host manifests, off the main thread.
    start_host_registration(app.runtime());

    // Extensions: the crash safe mode is decided before the page can send a command, then the
    // revocation list is kept fresh for the life of the process.
    auto& st = app.state();
    extensions::safe_mode_check_at_launch(st.ext.launch, platform::app_data_dir(), args);
    app.runtime().spawn("extension registry refresh",
                        extensions::reg_refresh({app.runtime(), st.http, st.ext_registry, st.ext, st.db, st.vault}, app.shell()));

    // Deep links: those of this launch, then those that arrive while running. A hand-off link
    // goes to the browser hand-off and is not queued.
    app.shell().listen("deep-link://new-url", [&shell = app.shell(), &st](const nlohmann::json& payload) {
        deep_link_listener(shell, st.external_open, st.handoff, payload);
    });
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (core::ascii_lower(args[i]).starts_with("qelchat://")) links.push_back(args[i]);
    external_open_args(app.shell(), st.external_open, deep_link_filter(st.handoff, links));

    // 14. The main window: shown and focused. (Geometry, tray start and the steps between
    // arrive with their own subsystems.)
    auto& shell = app.shell();
    if (!shell.window("main")) return;
    shell.show("main");
    shell.focus("main");
}

}  // namespace ovik::app
