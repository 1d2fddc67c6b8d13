#pragma once
// The GTK shell: a GtkWindow holding one WebKitWebView per label, all on one web context and
// one settings object. The GTK main loop on the main thread is the shell's loop; every
// operation may be called from any thread (it is carried out on that loop), window queries
// read a record kept under a mutex and never wait for the loop.
//
// Pages come from the `qel-app` scheme (qel-app://localhost/...), served from the web
// interface's folder. The page invokes commands by dispatching a `qel-invoke` CustomEvent on
// window whose detail is the invoke frame as JSON text; every frame back comes as the detail
// of a `qel-ipc` CustomEvent. The bridge between the two lives in an isolated script world,
// reached by a script in the top frame only, so no framed page can call a command.
#include <filesystem>
#include <memory>

#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "platform/monitors.hpp"
#include "platform/shell.hpp"

namespace ovik::platform {

class GtkShell : public Shell, public MonitorSource {
public:
    // Opens the display on the calling thread, which must be the main thread and must later
    // call run(). Throws ovik::Error when the display cannot be opened.
    GtkShell(core::Runtime& runtime, const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);
    ~GtkShell() override;

    // Runs the loopback bridge beside the windows, for automation (QEL_AUTOMATION_BRIDGE=1):
    // its /ipc connections are more web views of their label, its /platform socket lists the
    // real windows and acts on them, and the account gate closes its connections. Called once,
    // after the handlers are set. Throws when the bridge cannot be bound.
    void start_automation_bridge(HeadlessOptions options);

    void create_window(const WindowConfig& config) override;
    std::optional<WindowState> window(const std::string& label) const override;
    std::vector<Monitor> monitors() const override;
    std::vector<std::string> window_labels() const override;
    void show(const std::string& label) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void maximize(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_inner_size(const std::string& label, int width, int height) override;
    void set_outer_position(const std::string& label, int x, int y) override;
    void request_close(const std::string& label) override;
    void destroy(const std::string& label) override;

    using ipc::EventSink::emit;
    using ipc::EventSink::emit_to;
    void emit(const std::string& event, const ipc::EventPayload& payload) override;
    void emit_to(const std::string& label, const std::string& event, const ipc::EventPayload& payload) override;
    void open_url(const std::string& url) override;
    void clear_web_cache() override;
    void set_prefer_dark_theme(bool dark) override;

    void create_tray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler) override;
    bool has_tray() const override;
    void set_tray_labels(const TrayLabels& labels) override;
    void set_tray_tooltip(const std::string& tooltip) override;

    void set_invoke_handler(InvokeHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_dialog_handler(DialogHandler handler) override;
    void register_scheme(const std::string& scheme, SchemeHandler handler) override;
    void listen(const std::string& event, EventListener listener) override;

    int run() override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ovik::platform
