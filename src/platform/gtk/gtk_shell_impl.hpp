#pragma once
// The GTK shell's state, shared by the files that make up the shell (not a public interface).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/bridge_core.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/status_icon_tray.hpp"
#include "platform/gtk/tray_menu.hpp"
#include "platform/monitors.hpp"
#include "platform/sni_tray.hpp"
#include "platform/web_assets.hpp"

namespace ovik::platform {
namespace gtk_detail {

struct Call {
    std::function<void()> task;
};

inline gboolean run_call(gpointer data) {
    auto* call = static_cast<Call*>(data);
    try {
        call->task();
    } catch (const std::exception& e) {
        std::cerr << "[shell] a window task failed: " << error_text(e) << "\n";
    }
    return G_SOURCE_REMOVE;
}

inline void free_call(gpointer data) { delete static_cast<Call*>(data); }

// GDK places and sizes everything in application pixels, a device pixel times the scale
// factor; the window records place windows and monitors in device pixels and size windows in
// application pixels.
inline int to_device(int v, int factor) { return v * factor; }
inline int to_application(int v, int factor) {
    return factor > 1 ? static_cast<int>(std::floor(static_cast<double>(v) / factor)) : v;
}
inline int factor_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

}  // namespace gtk_detail

struct GtkShell::Impl : std::enable_shared_from_this<Impl> {
    // One web view of a window: its answers go out through the page's qel-ipc events.
    struct Peer final : bridge::IpcPeer, std::enable_shared_from_this<Peer> {
        std::weak_ptr<Impl> shell;
        std::string label_;
        WebKitWebView* view = nullptr;  // GTK thread only; null once the view has gone
        const std::string& label() const override { return label_; }
        void send(bridge::Frame frame) override;
        void close() override {}
    };

    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        std::shared_ptr<Peer> peer;
    };

    core::Runtime& runtime;
    MonitorList monitors;  // read on the GTK thread, at start and with every configure event
    WebAssets assets = WebAssets::from_env();
    std::thread::id gtk_thread = std::this_thread::get_id();
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;

    mutable std::mutex mutex;
    std::map<std::string, WindowState> records;
    std::map<std::string, WindowConfig> configs;
    InvokeHandler invoke;
    DialogHandler dialogs;
    WindowEventHandler window_events;
    std::map<std::string, SchemeHandler> schemes;
    std::map<std::string, std::vector<EventListener>> listeners;

    std::map<std::string, Window> windows;  // GTK thread only
    std::shared_ptr<bridge::Core> automation;  // under mutex; set once

    std::shared_ptr<bridge::Core> automation_bridge() const {
        std::lock_guard lock(mutex);
        return automation;
    }
    Json real_windows() const;
    void apply_window_message(const Json& msg);
    // The tray: a StatusNotifierItem, or GtkStatusIcon on X11 without a session bus.
    std::unique_ptr<TrayMenu> sni_menu;            // GTK thread only; the notifier item's context menu
    std::unique_ptr<StatusNotifierTray> sni_tray;  // GTK thread only
    std::unique_ptr<StatusIconTray> icon_tray;     // GTK thread only
    std::atomic<bool> has_tray{false};
    std::atomic<bool> unreadable_logged{false};
    int exit_code = 0;
    bool quit_asked = false;

    explicit Impl(core::Runtime& rt) : runtime(rt) {}

    bool on_gtk() const { return std::this_thread::get_id() == gtk_thread; }

    // Queued for the loop's next turn, from whichever thread: g_main_context_invoke_full would
    // run it at once on the thread that owns the loop, and on any thread that finds the loop
    // between two turns (then off the GTK thread); and it takes the loop's lock up to three
    // times, against one here.
    void later(std::function<void()> task) {
        g_idle_add_full(G_PRIORITY_DEFAULT, gtk_detail::run_call, new gtk_detail::Call{std::move(task)}, gtk_detail::free_call);
    }
    void on_loop(std::function<void()> task) {
        if (on_gtk()) {
            task();
        } else {
            later(std::move(task));
        }
    }
    // Runs `f` with the window of `label` on the GTK thread; a missing label is ignored.
    void with_window(const std::string& label, std::function<void(Window&)> f) {
        on_loop([self = shared_from_this(), label, f = std::move(f)] {
            auto it = self->windows.find(label);
            if (it != self->windows.end()) f(it->second);
        });
    }
    void update(const std::string& label, const std::function<void(WindowState&)>& f) {
        std::lock_guard lock(mutex);
        if (auto it = records.find(label); it != records.end()) f(it->second);
    }
    void raise(WindowEvent ev) {
        WindowEventHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = window_events;
        }
        if (handler) handler(ev);
    }

    void open(const std::string& label);
    static std::string page_url(const std::string& url);
    void forget(const std::string& label);
    void send_to_view(WebKitWebView* view, std::string_view frame);
    void broadcast(const std::string& frame, const std::optional<std::string>& label);
    void page_message(const std::shared_ptr<Peer>& peer, std::string_view text);
    void serve_app_page(WebKitURISchemeRequest* request);
    void serve_scheme(WebKitURISchemeRequest* request, const SchemeHandler& handler);
    void finish(WebKitURISchemeRequest* request, SchemeResponse response);
};

}  // namespace ovik::platform
