/*
 * Implements the Shell interface without a desktop by handing each call to one bridge::Core, which
 * holds the window records, monitors, tray, dialogs, handlers and connections. Showing, moving or
 * sizing a window only edits its record, while events leave as frames broadcast to the
 * connections. request_close() and destroy() also raise a window event, so the application's
 * handler hears of them as it would on a desktop. start() comes before run(), and the destructor
 * shuts the core down.
 */
#include "platform/headless_shell.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "platform/bridge_core.hpp"

namespace ovik::platform {

struct HeadlessShell::Impl {
    // Shared, not unique: connections hold the core too, so it can live on after the shell is
    // destroyed.
    std::shared_ptr<bridge::Core> core;
};

HeadlessShell::HeadlessShell(HeadlessOptions options, core::Runtime& runtime) : impl_(std::make_unique<Impl>()) {
    impl_->core = std::make_shared<bridge::Core>(std::move(options), runtime);
}

HeadlessShell::~HeadlessShell() {
    // The connections may outlive the shell for a moment (they hold the core): closed here,
    // they end on their own strands with no handler left to call.
    impl_->core->shutdown();
}

void HeadlessShell::start() { impl_->core->start(); }
std::uint16_t HeadlessShell::port() const { return impl_->core->port; }
const std::string& HeadlessShell::token() const { return impl_->core->token; }

void HeadlessShell::create_window(const WindowConfig& config) { impl_->core->windows.create(config); }

std::optional<WindowState> HeadlessShell::window(const std::string& label) const {
    return impl_->core->windows.get(label);
}

std::vector<Monitor> HeadlessShell::monitors() const { return impl_->core->monitors.get(); }

std::vector<std::string> HeadlessShell::window_labels() const { return impl_->core->windows.labels(); }

void HeadlessShell::show(const std::string& label) {
    impl_->core->windows.update(label, [](WindowState& w) {
        w.visible = true;
    });
}

// A hidden window cannot keep the focus, so both flags change in one update. show() does not give
// the focus back: after hide() and show() the record is visible but unfocused until focus() is
// called.
void HeadlessShell::hide(const std::string& label) {
    impl_->core->windows.update(label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}

void HeadlessShell::focus(const std::string& label) { impl_->core->windows.set_focus(label, true); }

// Maximizing also restores a minimized window, so this method never leaves both flags set.
// unminimize() clears only its own flag, and a window that was maximized before stays so.
void HeadlessShell::maximize(const std::string& label) {
    impl_->core->windows.update(label, [](WindowState& w) {
        w.maximized = true;
        w.minimized = false;
    });
}

void HeadlessShell::unminimize(const std::string& label) {
    impl_->core->windows.update(label, [](WindowState& w) { w.minimized = false; });
}

void HeadlessShell::set_inner_size(const std::string& label, int width, int height) {
    // The lambda refers to this call's own arguments, so it is valid only until this method
    // returns; it must not be kept for later.
    impl_->core->windows.update(label, [&](WindowState& w) {
        w.width = width;
        w.height = height;
    });
}

void HeadlessShell::set_outer_position(const std::string& label, int x, int y) {
    impl_->core->windows.update(label, [&](WindowState& w) {
        w.x = x;
        w.y = y;
    });
}

// Only asks: the record stays as it is, and the window goes when destroy() is called. An unknown
// label raises nothing.
void HeadlessShell::request_close(const std::string& label) {
    // As a desktop would: the close request goes through the window-event handler.
    if (!impl_->core->windows.get(label)) return;
    impl_->core->raise_window_event(WindowEvent{label, "close_requested", Json::object()});
}

// The record goes first, then the connections, then the event, so the handler hears "destroyed"
// once the window has gone from the records. An unknown label stops at the first step, so
// destroying a window twice raises one event.
void HeadlessShell::destroy(const std::string& label) {
    auto& core = *impl_->core;
    if (!core.windows.remove(label)) return;
    // Its web views go with it.
    core.close_peers(label);
    core.raise_window_event(WindowEvent{label, "destroyed", Json::object()});
}

void HeadlessShell::emit(const std::string& event, const ipc::EventPayload& payload) {
    // No label, so the frame is not limited to one window; emit_to() builds the same frame and
    // names its window.
    impl_->core->broadcast(bridge::Frame(bridge::event_frame(event, payload)), std::nullopt);
}

void HeadlessShell::emit_to(const std::string& label, const std::string& event, const ipc::EventPayload& payload) {
    impl_->core->broadcast(bridge::Frame(bridge::event_frame(event, payload)), label);
}

void HeadlessShell::open_url(const std::string& url) {
    const Json frame{{"t", "open-url"}, {"url", url}};
    // The URL is opened by a /platform client, not by this process. A count of zero means nobody
    // received the frame, which the caller learns as an Error instead of a silent loss.
    if (impl_->core->send_platform(bridge::Frame(bridge::dump_json(frame))) == 0)
        throw Error("no desktop opener is connected");
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) { impl_->core->set_invoke_handler(std::move(handler)); }

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
    impl_->core->set_window_event_handler(std::move(handler));
}

void HeadlessShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    impl_->core->register_scheme(scheme, std::move(handler));
}

void HeadlessShell::listen(const std::string& event, EventListener listener) {
    impl_->core->listen(event, std::move(listener));
}

void HeadlessShell::set_dialog_handler(DialogHandler handler) { impl_->core->dialogs.set_handler(std::move(handler)); }

// The `/platform` socket's tray clicks and menu items reach `handler`.
void HeadlessShell::create_tray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler) {
    impl_->core->tray.create(tooltip, labels, std::move(handler));
}
bool HeadlessShell::has_tray() const { return impl_->core->tray.exists(); }
void HeadlessShell::set_tray_labels(const TrayLabels& labels) { impl_->core->tray.set_labels(labels); }
void HeadlessShell::set_tray_tooltip(const std::string& tooltip) { impl_->core->tray.set_tooltip(tooltip); }

int HeadlessShell::run() { return impl_->core->run(); }
void HeadlessShell::exit(int code) { impl_->core->exit(code); }
void HeadlessShell::post(std::function<void()> task) { impl_->core->on_loop(std::move(task)); }
bool HeadlessShell::on_loop_thread() const { return impl_->core->on_loop_thread(); }

// Every unusable value gives 0, which as HeadlessOptions::port asks for any free port, so a
// mistyped setting does not stop the bridge from starting.
std::uint16_t bridge_port_from_env() {
    const char* value = std::getenv("QEL_BRIDGE_PORT");
    if (value == nullptr || *value == '\0') return 0;
    unsigned port = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, port);
    // The whole text must be a number in range: "8080" gives 8080, "8080x" stops before the end,
    // "-1" and " 80" do not parse as unsigned, and "70000" parses but exceeds 65535, so these four
    // give 0. The range check must precede the cast, which would turn 70000 into 4464.
    if (ec != std::errc() || ptr != end || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

}  // namespace ovik::platform
