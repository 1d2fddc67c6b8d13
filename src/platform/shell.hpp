#pragma once
// What the rest of the program needs of the desktop shell: windows by label, events,
// per-call channels, the command entry point, URL-scheme handlers and the event loop.
// Two implementations: headless (a loopback bridge; every test uses it) and, later, GTK.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/event_sink.hpp"
#include "ipc/invocation.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/tray_types.hpp"

namespace ovik::platform {

using Json = nlohmann::json;

// What makes a window other than a plain framed one.
struct WindowKind {
    int min_width = 0, min_height = 0;  // logical pixels
    bool transparent = false;           // window and page background
    bool decorations = true;            // frame and shadow
    bool resizable = true;
    bool always_on_top = false;
    bool focus_on_create = true;
    bool skip_taskbar = false;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 800, height = 600;          // inner size, logical pixels
    bool visible = false;
    std::optional<int> x, y;
    WindowKind kind;
};

struct WindowState {
    std::string label;
    std::string title;
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool focused = false;
    // The window's own scale factor, where the desktop gave one; unset: that of its monitor.
    std::optional<double> scale;
    // What it was made with: its page's address and its kind.
    std::string url;
    WindowKind kind;
};

// What the desktop did to a window (or what the headless `/platform` socket says it did).
struct WindowEvent {
    std::string label;
    std::string kind;  // "resized", "moved", "focus", "close_requested", "destroyed", ...
    Json data;         // kind-specific details (size, position, focused)
};

// One request of a custom URL scheme such as `ovik-img`.
struct SchemeRequest {
    std::string method;
    std::string path;                          // after the scheme's own prefix, percent-decoded
    std::map<std::string, std::string> query;  // decoded query parameters
    // The same two as requested, before any decoding; empty when the shell cannot tell.
    std::string raw_path;
    std::string raw_query;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;
// Answers true when the invocation was taken; false makes the shell reject it with
// "Command {name} not found".
using InvokeHandler = std::function<bool(ipc::Invocation)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;
using EventListener = std::function<void(const Json& payload)>;

class Shell : public ipc::EventSink {
public:
    static constexpr std::string_view state_key = "shell";

    // Windows. Operations on a missing label are ignored (callers drop window failures).
    virtual void create_window(const WindowConfig& config) = 0;
    virtual std::optional<WindowState> window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual void show(const std::string& label) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual void maximize(const std::string& label) = 0;
    virtual void unminimize(const std::string& label) = 0;
    virtual void set_inner_size(const std::string& label, int width, int height) = 0;
    virtual void set_outer_position(const std::string& label, int x, int y) = 0;
    virtual void request_close(const std::string& label) = 0;
    virtual void destroy(const std::string& label) = 0;

    // Opens `url` in the system's default browser. Throws ovik::Error with the opener's text;
    // "no desktop opener is connected" where the shell has none.
    virtual void open_url(const std::string& url);

    // Drops the cached HTTP content of the first window's web view, keeping site data
    // (storage, cookies). Fire and forget. The headless shell has no web view: nothing to drop.
    virtual void clear_web_cache() {}

    // The page's theme hint: the desktop's dark variant for the windows' own parts where the
    // shell has one (the headless shell has none).
    virtual void set_prefer_dark_theme(bool /*dark*/) {}

    // The tray icon "main" with its menu; its handler runs on the shell's loop. Throws
    // ovik::Error with the shell's text when no tray can be made ("no tray is available" where
    // the shell has none). The other three may be called from any thread; without a tray they
    // do nothing.
    virtual void create_tray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler);
    virtual bool has_tray() const { return false; }
    virtual void set_tray_labels(const TrayLabels& /*labels*/) {}
    virtual void set_tray_tooltip(const std::string& /*tooltip*/) {}

    // Handlers, set by the application builder before run().
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
    // Receives the paths of every file dialog the page opened, before the page does.
    virtual void set_dialog_handler(DialogHandler) {}
    // Shell-level events such as "deep-link://new-url".
    virtual void listen(const std::string& event, EventListener listener) = 0;

    // Waits on the calling (main) thread until exit(); the shell's own work runs on the
    // runtime's loop. When it returns no scheme handler is running any more; the other handlers
    // may still be called until the runtime shuts down, which the application does before its
    // state goes.
    virtual int run() = 0;
    virtual void exit(int code) = 0;
    // Runs `task` on the shell's strand of the event loop (at once when called there).
    virtual void post(std::function<void()> task) = 0;
    // True on the event loop's threads.
    virtual bool on_loop_thread() const = 0;
};

}  // namespace ovik::platform
