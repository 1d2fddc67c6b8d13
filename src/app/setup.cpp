#include "app/setup.hpp"

#include <iostream>

#include "app/app.hpp"
#include "app/builder.hpp"
#include "app/cli.hpp"
#include "app/tray_icon.hpp"
#include "app/tray_options.hpp"
#include "app/external_open.hpp"
#include "app/host_registration.hpp"
#include "app/ignore_failure.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "app/second_instance.hpp"
#include "app/webview_housekeeping.hpp"
#include "extensions/launch.hpp"
#include "extensions/registry/refresh.hpp"
#include "platform/paths.hpp"
#include "sync/takeover/takeover.hpp"

namespace ovik::app {

void app_setup(App& app, const std::vector<std::string>& args) {
    // 1. The running version.
    set_app_version(kVersion);

    // 2. The web view's crash reports and HTTP cache.
    webview_housekeeping(app);

    // 3. Audio sessions: named once at start, before any thread (run() in builder.cpp); the
    // sound server keeps the names as streams come and go, so no watcher runs.

    // A plaintext merge copy that no takeover journal still names goes before anything runs.
    ignore_failure([] { sync::merge_copy_leftover_remove(sync::takeover_place()); });

    // A router mapping direct sync left behind is deleted before the worker maps the port again.
    direct_portmap_release(app);

    // 9. The browser extension bridge: the host manifests, off the main thread.
    start_host_registration(app.runtime());

    // Extensions: the crash safe mode is decided before the page can send a command, then the
    // revocation list is kept fresh for the life of the process.
    auto& st = app.state();

    // 5. The tray icon; without one the program still runs (closing to the tray then only hides).
    try {
        setup_tray(app.shell(), st.tray, st.geometry);
    } catch (const std::exception& e) {
        std::cerr << "[shell] no tray icon: " << error_text(e) << "\n";
    }

    // 6. The command line: the launch record and, with --password-stdin, the password reader.
    start_cli_sign_in(st.cli, app.runtime(), args);
    // 7. A --tray start lives in the tray: closing the window hides it.
    if (auto record = st.cli.record(); record && record->tray) st.tray.started_in_tray = true;

    // 8. Card files given at launch, for the page to take.
    std::vector<PendingOpen> files;
    for (auto& path : open_file_arg_filter(args)) files.push_back({PendingOpen::Kind::File, std::move(path)});
    external_open_args(app.shell(), st.external_open, files);

    extensions::safe_mode_check_at_launch(st.ext.launch, platform::app_data_dir(), args);
    app.runtime().spawn("extension registry refresh",
                        extensions::reg_refresh({app.runtime(), st.http, st.ext_registry, st.ext, st.db, st.vault}, app.shell()));

    // Deep links: those of this launch, then those that arrive while running. A hand-off link
    // goes to the browser hand-off and is not queued.
    app.shell().listen("deep-link://new-url", [&shell = app.shell(), &st](const nlohmann::json& payload) {
        deep_link_listener(shell, st.external_open, st.handoff, payload);
    });
    external_open_args(app.shell(), st.external_open, deep_link_filter(st.handoff, launch_links(args)));

    // 14. The main window: shown and focused unless the start keeps it in the tray.
    auto& shell = app.shell();
    if (!shell.window("main")) return;
    const bool maximized = st.geometry.restore(shell, "main");
    if (start_hidden_check(st.tray, st.cli, args)) return;
    // Shown, maximised when it was, then focused; each step is tried whatever the last did.
    ignore_failure([&] { shell.show("main"); });
    if (maximized) ignore_failure([&] { shell.maximize("main"); });
    ignore_failure([&] { shell.focus("main"); });
}

}  // namespace ovik::app
