#include "app/builder.hpp"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "app/app.hpp"
#include "app/cli.hpp"
#include "app/second_instance.hpp"
#include "app/crash_log.hpp"
#include "app/native_host.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "core/error.hpp"
#include "core/heap_bounds.hpp"
#include "media/ovik_img.hpp"
#include "core/runtime.hpp"
#include "library/library_folder.hpp"
#include "platform/bridge_origin.hpp"
#include "platform/headless_shell.hpp"
#include "platform/instance_lock.hpp"
#include "platform/link_scheme.hpp"
#include "platform/audio_session.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "platform/shell_select.hpp"
#include "platform/single_instance.hpp"

namespace ovik::app {
namespace {

// What the shell is built from: the main window's configuration.
struct ShellContext {
    platform::WindowConfig main_window;
};

ShellContext build_context() {
    ShellContext ctx;
    ctx.main_window.label = "main";
    ctx.main_window.title = kProductName;
    ctx.main_window.url = "index.html";
    ctx.main_window.width = 1100;
    ctx.main_window.height = 740;
    ctx.main_window.kind.min_width = 720;
    ctx.main_window.kind.min_height = 480;
    ctx.main_window.visible = false;  // the setup hook shows it
    return ctx;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
ShellContext build_context_on_big_stack() {
    struct Job {
        std::optional<ShellContext> ctx;
        std::exception_ptr failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->ctx = build_context();
        } catch (...) {
            j->failure = std::current_exception();
        }
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw Error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failure || !job.ctx) {
        if (job.failure) append_crash_block("shell context: " + error_text(job.failure));
        std::cerr << "the shell context failed during creation\n";
        std::exit(101);
    }
    return std::move(*job.ctx);
}

void install_tls() {
    // The process-wide TLS provider of every HTTPS client and server. A second
    // initialisation is harmless.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
}

}  // namespace

int run(const std::vector<std::string>& args) {
    // Before anything is written: a second start in the same home would rewrite bridge.json
    // and write the same library beside the first.
    const auto data_dir = platform::app_data_dir();
    const auto instance = platform::InstanceLock::try_acquire(platform::instance_lock_path(data_dir));
    if (!instance) {
        // 3. A later launch: options it cannot honour are reported, then the launch is handed
        // over to the running instance and this process ends.
        if (auto text = already_running_text(parse_cli_options(args))) CliReports(data_dir).write(*text);
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (platform::hand_over(platform::handover_socket_path(data_dir), {args, cwd.string()})) return 0;
        std::cerr << "Qel Vevu is already running with this data folder; this start ends.\n";
        return 1;
    }
    // A run that was killed mid-write left its temporaries beside the files it was replacing.
    library::remove_stale_temps(data_dir.string());
    // 1. Crash log.
    install_crash_log();
    // 2. TLS.
    install_tls();
    // 4. Shell context.
    ShellContext ctx = build_context_on_big_stack();

    platform::HeadlessOptions options;
    options.port = platform::bridge_port_from_env();
    options.bridge_file = platform::app_data_dir() / "bridge.json";
    options.print_bridge_line = true;
    options.extra_origins = platform::bridge_origins_from_env();
    // Audio sessions: what the program and its web view's processes play shows in the mixer
    // under the product's name and icon. Before the runtime's threads and the first web view,
    // which read the environment.
    platform::name_audio_sessions(kProductName, platform::kAppIdentifier);
    // The runtime first: everything after it holds its executors.
    core::Runtime runtime;
    std::unique_ptr<platform::Shell> shell_owner;
    platform::HeadlessShell* headless = nullptr;
    if (platform::shell_kind_from_env() == platform::ShellKind::Gtk) {
        shell_owner = platform::make_gtk_shell(runtime, data_dir, platform::app_cache_dir());
        // 5.2 Deep links: the desktop starts this program with its qelchat: links.
        platform::register_link_scheme(platform::current_exe());
    } else {
        auto h = std::make_unique<platform::HeadlessShell>(options, runtime);
        headless = h.get();
        shell_owner = std::move(h);
    }
    platform::Shell& shell = *shell_owner;

    // 6. The twelve managed state objects, the command table and the dispatcher.
    App app(shell, runtime);

    // 8.-10. Window events, the dispatcher.
    shell.set_window_event_handler([&app](const platform::WindowEvent& ev) { on_window_event(app, ev); });
    // A picture the page asked for and the store lacks is what picture sync asks the other devices for first.
    shell.register_scheme("ovik-img", media::image_scheme_handler(
                                          app.state().images, app.state().vault,
                                          [&app](const std::string& key) { app.state().sync.pics_requested.note_missing(key); }));
    shell.set_invoke_handler([&app](ipc::Invocation inv) { return app.dispatcher().dispatch(std::move(inv)); });

    // 5.1 Single instance: later launches arrive here and are handled on the shell's loop.
    std::optional<platform::HandoverServer> handover;
    try {
        handover.emplace(runtime, platform::handover_socket_path(data_dir), [&app](platform::LaunchHandover launch) {
            app.shell().post([&app, launch = std::move(launch)] { second_instance(app, launch.argv, launch.cwd); });
        });
    } catch (const std::exception& e) {
        std::cerr << "[shell] later launches cannot be handed over: " << error_text(e) << "\n";
    }

    // 11. Build: the main window from its configuration, then the setup hook.
    if (!headless && platform::automation_bridge_from_env()) platform::start_automation_bridge(shell, options);
    shell.create_window(ctx.main_window);
    app_setup(app, args);
    // The headless bridge answers on its own threads, not on a loop that starts after setup
    // as the window's page does: it opens only now, so no command runs before the setup's
    // own steps (the launch's safe mode, the leftover merge copy's removal) are done.
    if (headless) headless->start();

    // 12. The event loop on the main thread.
    const int status = shell.run();
    app.shutdown();
    return status;
}

int main_entry(int argc, char** argv) {
    core::bound_heap_growth();
    // A peer that goes away while a library writes to it with plain write() (libspeechd does)
    // must fail that write, not end the program. The children we start reset it.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    if (native_host_main(args)) return 0;
    try {
        return run(args);
    } catch (const std::exception& e) {
        append_crash_block("start-up failed: " + error_text(e));
        std::cerr << "start-up failed: " << error_text(e) << "\n";
        return 1;
    }
}

}  // namespace ovik::app
