// The page bridge of the GTK shell on a private X server: `path_exists` round trips from a page
// loop through the bridge and the real dispatcher, against the same page echoing through a bare
// script message handler in a plain web view; then events into the page (the shell's emit_to)
// against bare evaluate_javascript calls. Prints
//   "round trips/s: bridge X, bare echo Y, ratio X/Y (goal >= 0.8)"
//   "events/s: bridge X, bare evaluate_javascript Y, ratio X/Y"
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/p50.hpp"
#include "support/xvfb.hpp"

namespace {

using Json = nlohmann::json;

constexpr int kCalls = 2000;
constexpr int kEvents = 5000;
constexpr int kRounds = 7;

// Both pages report through these; the shell's loop is pumped until a flag is set.
bool g_ready_bridge = false, g_ready_bare = false, g_done = false;

// Each blocking iteration sleeps until the main loop has work, and callbacks run from it set the
// flag. It has no timeout: a page that never reports keeps it waiting.
void pump_until(const bool& flag) {
    while (!flag) g_main_context_iteration(nullptr, TRUE);
}

void dispatch_to(WebKitWebView* view, const std::string& frame) {
    // Dumping the frame as a JSON string quotes and escapes it, so `detail` reaches the page as
    // text, not as an object: {"t":1} becomes "{\"t\":1}".
    const std::string script =
        "window.dispatchEvent(new CustomEvent('qel-ipc', {detail: " + Json(frame).dump() + "}));";
    // No completion callback is given, so the call returns without waiting for the script to run.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The floor: a plain handler in the page's own world that sends each call straight back.
void on_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    // The string is newly allocated for the caller, so it is copied and then released with g_free,
    // which accepts null.
    char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string text = raw ? raw : "";
    g_free(raw);
    // With exceptions off, bad JSON gives a discarded value. That isn't an object, so `cmd` stays
    // empty and the text is echoed like any other call.
    const Json msg = Json::parse(text, nullptr, false);
    const std::string cmd = msg.is_object() ? msg.value("cmd", "") : "";
    if (cmd == "bench_ready") {
        g_ready_bare = true;
    } else if (cmd == "bench_done") {
        g_done = true;
    } else if (cmd == "bench_ticks") {
        const std::string tick = R"({"t":"event","name":"bench-tick","payload":null})";
        // A missing `args` or `n` counts as 0 and sends nothing.
        for (int i = 0, n = msg.value("args", Json::object()).value("n", 0); i < n; ++i) dispatch_to(view, tick);
    } else {
        dispatch_to(view, text);
    }
}

WebKitWebView* bare_view(const std::filesystem::path& page) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Registered before the page loads, so that its script finds the handler. The name must match
    // the detail after `::` in the signal below.
    webkit_user_content_manager_register_script_message_handler(content, "echo");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::echo", G_CALLBACK(on_echo), view);
    // The view keeps its own reference to the content manager, so the local one can go.
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    const std::string uri = "file://" + page.string() + "?bare";
    webkit_web_view_load_uri(view, uri.c_str());
    return view;
}

// `ms` is the time of the whole batch: 2000 calls in 500 ms are 4000 per second. A time of zero
// gives 0 instead of a division by zero.
double per_second(int count, double ms) { return ms > 0 ? count * 1000.0 / ms : 0; }

}  // namespace

int main() {
    ovik::test::Xvfb x;
    if (!x.running()) {
        std::fprintf(stderr, "no Xvfb here\n");
        return 1;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "ovik-webview-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    const std::filesystem::path home = folder;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QEL_WEB_DIST", OVIK_BENCH_WEB, 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    // The variables above are set first because GTK reads DISPLAY when it opens the display.
    // Locals go in reverse order, so the shell and the dispatcher are destroyed before the runtime
    // they were given.
    ovik::core::Runtime runtime;
    ovik::ipc::CommandTable table;
    ovik::ipc::StateRegistry states;
    ovik::ipc::Dispatcher dispatcher(table, states, runtime);
    ovik::platform::GtkShell shell(runtime, home / "data", home / "cache");
    // Only this command is measured as a round trip. The `bench_` ones let the page report its
    // state or ask for events.
    table.sync("path_exists", ovik::db::path_exists, {"path"});
    table.sync("bench_ready", [] { g_ready_bridge = true; });
    table.sync("bench_done", [] { g_done = true; });
    table.sync("bench_ticks", [&shell](int n) {
        for (int i = 0; i < n; ++i) shell.emit_to("main", "bench-tick", nullptr);
    }, {"n"});
    // Installed before the window exists, so the page's first call already has a dispatcher.
    shell.set_invoke_handler([&](ovik::ipc::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });
    shell.create_window({"main", "bench", "index.html", 400, 300, true, {}, {}});
    WebKitWebView* bare = bare_view(std::filesystem::path(OVIK_BENCH_WEB) / "index.html");
    // Both pages must have reported before the first round, or loading time would be counted and
    // `go` might not exist yet.
    pump_until(g_ready_bridge);
    pump_until(g_ready_bare);

    auto through_bridge = [&](const char* kind, int n) {
        return [&shell, kind, n] {
            // Cleared before the start signal, since a true left by the previous round would end
            // the wait at once. Both sides can share the flag because each round waits for its own
            // end before returning.
            g_done = false;
            shell.emit_to("main", "bench-go", ovik::ipc::EventPayload{{"kind", kind}, {"n", n}});
            pump_until(g_done);
        };
    };
    auto through_bare = [bare](const char* kind, int n) {
        return [bare, kind, n] {
            g_done = false;
            // Calls the page's function directly, for example go({"kind":"calls","n":2000}); with
            // no bridge event involved.
            const std::string script = "go(" + Json{{"kind", kind}, {"n", n}}.dump() + ");";
            webkit_web_view_evaluate_javascript(bare, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            pump_until(g_done);
        };
    };

    // The two sides get the same kind and count, so the ratio compares equal work.
    const auto [calls_bridge, calls_bare] =
        ovik::bench::interleaved_p50(kRounds, through_bridge("calls", kCalls), through_bare("calls", kCalls));
    const auto [events_bridge, events_bare] =
        ovik::bench::interleaved_p50(kRounds, through_bridge("events", kEvents), through_bare("events", kEvents));
    const double cb = per_second(kCalls, calls_bridge), ce = per_second(kCalls, calls_bare);
    const double eb = per_second(kEvents, events_bridge), ee = per_second(kEvents, events_bare);
    std::printf("round trips/s: bridge %.0f, bare echo %.0f, ratio %.2f (goal >= 0.8)\n", cb, ce, ce > 0 ? cb / ce : 0);
    std::printf("events/s: bridge %.0f, bare evaluate_javascript %.0f, ratio %.2f\n", eb, ee, ee > 0 ? eb / ee : 0);
    // With an error code, a failed removal doesn't throw and the exit status stays 0.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
