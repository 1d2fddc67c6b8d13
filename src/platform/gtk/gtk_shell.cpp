/*
 * Drives GTK windows that each hold one WebKit view, and carries messages between their pages and
 * the application's handlers. Window methods write a mutex-guarded record and hand the widget work
 * to the GTK loop; GTK signals later write the observed state into the same record and raise
 * window events. A page's call passes through an isolated script world to page_message, and frames
 * return as DOM events dispatched from that world. Scheme requests are worked on in the blocking
 * pool but finished on the loop. Signal callbacks hold weak pointers to the shared Impl, so a late
 * one can find it gone.
 */
#include "platform/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>

#include <utility>

#include "core/json_escape.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/gtk/file_chooser.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/icon_pixbuf.hpp"
#include "platform/gtk/renderer_fallback.hpp"
#include "platform/nav_guard.hpp"
#include "platform/open_outside.hpp"
#include "platform/window_registry.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {

using gtk_detail::factor_of;
using gtk_detail::to_application;
using gtk_detail::to_device;

namespace {

// The injected script, the "ipc" message handler and the scripts evaluated in send_to_view must
// all name this same world. Worlds share the DOM but not their JavaScript objects, which is why
// DOM events are what crosses to the page.
constexpr const char* kWorld = "qel";
constexpr const char* kPageUrl = "qel-app://localhost/index.html";

// Runs in the isolated world of the top frame only: the page's invoke events go to the native
// side, nothing of the native side is reachable from the page's own world or from a frame.
constexpr const char* kBridgeScript = R"JS((() => {
  const ipc = window.webkit.messageHandlers.ipc;
  window.addEventListener('qel-invoke', (e) => {
    if (typeof e.detail === 'string') ipc.postMessage(e.detail);
  });
})();)JS";

}  // namespace

// The view pointer is read only once the task runs on the loop, because forget() sets it to null
// when the window is destroyed. The peer is carried weakly, so a frame for a closed window or a
// released peer is dropped without an error.
void GtkShell::Impl::Peer::send(bridge::Frame frame) {
    auto impl = shell.lock();
    if (!impl) return;
    impl->on_loop([weak = weak_from_this(), impl, frame = std::move(frame)] {
        auto peer = weak.lock();
        if (peer && peer->view) impl->send_to_view(peer->view, frame.view());
    });
}

void GtkShell::Impl::send_to_view(WebKitWebView* view, std::string_view frame) {
    // The frame is written once, quoted as a JSON string (which JavaScript reads as the same
    // string), straight into the script.
    static constexpr std::string_view kOpen = "window.dispatchEvent(new CustomEvent('qel-ipc', {detail: ", kClose = "}));";
    std::string script;
    // Room for the escapes is estimated at an eighth of the frame, plus two quotes: an 800-byte
    // frame reserves 800 + 100 + 2 and the two fixed ends. A frame with more escapes merely makes
    // the string grow.
    script.reserve(kOpen.size() + frame.size() + frame.size() / 8 + 2 + kClose.size());
    script += kOpen;
    core::json_string_append(script, frame);
    script += kClose;
    // The length is passed explicitly, so the script need not be measured again. With no callback
    // the result is not awaited, and a script that fails in the page is not reported to the
    // sender.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Without a label the frame goes to all open windows. Frame and label are captured by value, since
// the caller's references may have ended by the time the loop runs the task.
void GtkShell::Impl::broadcast(const std::string& frame, const std::optional<std::string>& label) {
    on_loop([self = shared_from_this(), frame, label] {
        for (auto& [l, w] : self->windows)
            if ((!label || l == *label) && w.view) self->send_to_view(w.view, frame);
    });
}

void GtkShell::Impl::page_message(const std::shared_ptr<Peer>& peer, std::string_view text) {
    // Only the application's own page may call: a view that navigated elsewhere is not heard.
    const char* uri = webkit_web_view_get_uri(peer->view);
    const std::string_view page = uri == nullptr ? std::string_view() : std::string_view(uri), origin = kAppPageOrigin;
    if (!page.starts_with(origin) || !page.substr(origin.size()).starts_with('/')) return;
    InvokeHandler handler;
    {
        // The handler is copied under the lock and used after its release, so a handler that calls
        // back into the shell does not meet a mutex its own thread already holds.
        std::lock_guard lock(mutex);
        handler = invoke;
    }
    bridge::PageContext context{weak_from_this(), std::move(handler), &unreadable_logged, {}};
    // The desktop's chooser over the page's own window (this runs on the GTK thread, within
    // this call, while the caller holds the shell: a plain pointer, so nothing is allocated
    // for it per message).
    context.dialog = [self = this](const std::shared_ptr<bridge::IpcPeer>& page, const nlohmann::json& msg) {
        // The parent stays null when no open window bears the page's label.
        GtkWindow* parent = nullptr;
        if (auto it = self->windows.find(page->label()); it != self->windows.end()) parent = GTK_WINDOW(it->second.window);
        DialogHandler on_chosen;
        {
            std::lock_guard lock(self->mutex);
            on_chosen = self->dialogs;
        }
        open_file_chooser(parent, page, msg, std::move(on_chosen));
    };
    bridge::handle_page_message(context, peer, text);
}

// Consumes one reference to the request, the one taken by serve_app_page or serve_scheme, so it
// must run exactly once for each of them. Both post it to the GTK loop, apart from the early 404,
// which is already there.
void GtkShell::Impl::finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    // The size is read before the move, which leaves the response's own body without its bytes.
    const std::size_t size = response.body.size();
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    // The bytes are not copied: GBytes points into the heap vector, and the free function deletes
    // that vector when the last reference goes. The stream takes its own reference, so the unref
    // below gives up just this function's share.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    if (!response.headers.empty() || !response.content_type.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The type is a header too: a page's fetch sees only the headers.
        if (!response.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
        for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Ownership of the headers passes to the reply here, so they are not released in this
        // function, unlike the stream and the reply.
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(request);
}

void GtkShell::Impl::serve_app_page(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw == nullptr ? "/" : raw;
    // WebKit's own reference is not enough once the callback has returned, so one more is held
    // until finish() gives it back. It is taken before the origin test because the 404 ends in
    // finish() too.
    g_object_ref(request);
    if (!uri.starts_with(std::string(kAppPageOrigin) + "/")) {
        return finish(request, SchemeResponse{404, "text/plain; charset=utf-8", {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}, {}});
    }
    // Files are read on the blocking pool, answered on the GTK thread.
    runtime.post_blocking([self = shared_from_this(), request, path] {
        // Unescaping gives null for a malformed escape, which becomes a 404: "/a%20b.js" is looked
        // up as "/a b.js", while "/a%zz" never reaches the assets.
        char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
        SchemeResponse r = decoded ? self->assets.serve(decoded) : SchemeResponse{404, "text/plain; charset=utf-8", {}, {}};
        g_free(decoded);
        self->later([self, request, r = std::move(r)]() mutable { self->finish(request, std::move(r)); });
    });
}

// Turns a WebKit request into a plain SchemeRequest and runs the handler on the blocking pool. The
// handler answers through a responder it may keep and call later, from a thread of its own.
void GtkShell::Impl::serve_scheme(WebKitURISchemeRequest* request, const SchemeHandler& handler) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    SchemeRequest req;
    req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    // scheme://localhost/<path>?<query>
    std::string rest = uri.substr(uri.find("://") + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    const auto q = rest.find('?');
    req.raw_path = rest.substr(0, q);
    req.raw_query = q == std::string::npos ? std::string() : rest.substr(q + 1);
    char* decoded = g_uri_unescape_string(req.raw_path.c_str(), nullptr);
    // A malformed escape leaves path empty while raw_path keeps the text as it came; the handler
    // still runs and can tell the two cases apart.
    req.path = decoded ? decoded : "";
    g_free(decoded);
    if (!req.raw_query.empty()) {
        // A query that cannot be parsed gives null, so the map stays empty and raw_query is all
        // the handler has. The table holds one entry per name, so a repeated name arrives with a
        // single value.
        if (GHashTable* params = g_uri_parse_params(req.raw_query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr)) {
            GHashTableIter it;
            gpointer k, v;
            g_hash_table_iter_init(&it, params);
            while (g_hash_table_iter_next(&it, &k, &v)) req.query.emplace(static_cast<char*>(k), static_cast<char*>(v));
            g_hash_table_unref(params);
        }
    }
    // Held for the Answer below and given back in finish().
    g_object_ref(request);
    // The answer may come from any thread, at most once; unanswered it is a 500.
    struct Answer {
        std::weak_ptr<Impl> shell;
        WebKitURISchemeRequest* request;
        std::atomic<bool> done{false};
        void send(SchemeResponse r) {
            // The exchange lets exactly one caller through even when two threads answer at once;
            // later answers return without touching the request, whose reference may already be
            // spent.
            if (done.exchange(true)) return;
            auto impl = shell.lock();
            if (!impl) return;
            // The task captures the request pointer and the shell rather than the Answer itself,
            // because send() is also called from the destructor, when the Answer is about to
            // vanish.
            impl->later([impl, request = request, r = std::move(r)]() mutable { impl->finish(request, std::move(r)); });
        }
        // Runs when the last copy of the responder is dropped. A handler that neither answers nor
        // keeps the responder thus ends in a 500 instead of a page that waits forever.
        ~Answer() {
            if (!done.load()) send(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
        }
    };
    auto answer = std::make_shared<Answer>();
    answer->shell = weak_from_this();
    answer->request = request;
    SchemeResponder responder = [answer](SchemeResponse r) { answer->send(std::move(r)); };
    // From here on only copies of the responder keep the Answer alive, so its destruction means
    // that nobody is left who could answer.
    answer.reset();
    runtime.post_blocking([handler, req = std::move(req), responder = std::move(responder)] {
        try {
            handler(req, responder);
        } catch (const std::exception& e) {
            std::cerr << "[shell] scheme handler failed: " << error_text(e) << "\n";
            // If the handler had answered before it threw, the Answer is already marked done and
            // this 500 is dropped.
            responder(SchemeResponse{500, "text/plain; charset=utf-8", {}, {}});
        }
    });
}

namespace {

using Impl = GtkShell::Impl;

// One is allocated per signal connection and deleted with that connection's closure. It names the
// window by label instead of pointing at the map entry, because forget() erases the entry while a
// closure may still exist.
struct ViewData {
    std::weak_ptr<Impl> shell;
    std::string label;
};

ViewData* data_of(gpointer p) { return static_cast<ViewData*>(p); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = data_of(p);
    if (auto impl = d->shell.lock()) impl->raise(WindowEvent{d->label, "close_requested", Json::object()});
    return TRUE;  // the handler decides: destroy() or nothing
}

// Reads the monitors afresh from GDK, which must happen on the GTK thread. Without a display the
// list is empty.
std::vector<Monitor> read_monitors() {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return list;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r{};
        gdk_monitor_get_geometry(monitor, &r);
        const int f = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // GDK reports geometry in application pixels, so position and size are converted with the
        // monitor's own factor, which is held to at least 1.
        list.push_back(Monitor{to_device(r.x, f), to_device(r.y, f), to_device(r.width, f), to_device(r.height, f),
                               static_cast<double>(f)});
    }
    return list;
}

// Position is kept in device pixels but size in application pixels, exactly as gtk_window_get_size
// gives it. The setters follow the same split: set_outer_position converts on the way back,
// set_inner_size does not.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer p) {
    auto* d = data_of(p);
    auto impl = d->shell.lock();
    if (!impl) return FALSE;
    impl->monitors.set(read_monitors());
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    const int f = factor_of(widget);
    x = to_device(x, f), y = to_device(y, f);
    bool resized = false, moved = false;
    // Comparison and store happen in one update, and the events are raised after it. A size
    // already recorded by set_inner_size compares equal when its configure event comes: with 1000
    // recorded and 1000 reported, no "resized" is raised.
    impl->update(d->label, [&](WindowState& s) {
        resized = s.width != w || s.height != h;
        moved = s.x != x || s.y != y;
        s.width = w, s.height = h, s.x = x, s.y = y;
        s.scale = f;
    });
    if (resized) impl->raise(WindowEvent{d->label, "resized", Json{{"width", w}, {"height", h}}});
    if (moved) impl->raise(WindowEvent{d->label, "moved", Json{{"x", x}, {"y", y}}});
    // FALSE lets GTK carry on with its own handling of the event, which the window needs to lay
    // out its content.
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer p) {
    auto* d = data_of(p);
    if (auto impl = d->shell.lock()) {
        // Both flags are taken from the full new state, not from what changed, so they replace
        // whatever maximize() or unminimize() wrote in advance with what the window manager really
        // did.
        impl->update(d->label, [&](WindowState& s) {
            s.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            s.minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        });
    }
    return FALSE;
}

// Serves both the focus-in and the focus-out signal; the event's own field tells them apart.
gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer p) {
    auto* d = data_of(p);
    if (auto impl = d->shell.lock()) {
        const bool focused = ev->in != 0;
        impl->update(d->label, [&](WindowState& s) { s.focused = focused; });
        impl->raise(WindowEvent{d->label, "focus", Json{{"focused", focused}}});
    }
    return FALSE;
}

// TRUE tells WebKit that the decision was taken here; FALSE leaves it to the default, which lets
// the load proceed. Every path that returns TRUE must therefore have called ignore first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
    auto* d = data_of(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is downloaded: a response the view cannot show is refused.
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A request for a new window is never granted, even for an address the view itself might load,
    // because no second view is made for it.
    if (!new_window && navigation_allowed(url)) return FALSE;
    webkit_policy_decision_ignore(decision);
    // A link the user clicked; a script's own navigation is refused like any other load.
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A clicked link that the view may not load can still go to the desktop. The same address
    // reached by a script's redirect is refused and logged, while a new-window request counts
    // without a click.
    if ((clicked || new_window) && opens_outside(url)) {
        if (auto impl = d->shell.lock()) {
            // GLib calls this handler from C code, and a C++ exception must not unwind through
            // those frames, so everything thrown is caught here.
            try {
                open_uri_outside(url);
            } catch (const std::exception& e) {
                std::cerr << "[shell] the link could not be opened: " << e.what() << "\n";
            } catch (...) {
                // Opening a link never ends the shell.
            }
        }
        return TRUE;
    }
    log_refused_navigation(url);
    return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* d = data_of(p);
    auto impl = d->shell.lock();
    if (!impl) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    // The converted string is newly allocated and must be released with g_free. The view handed to
    // page_message borrows it, so it has to live until that call returns.
    const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    // The peer is looked up when the message arrives, so one that comes after its window was
    // forgotten is dropped.
    auto it = impl->windows.find(d->label);
    if (it == impl->windows.end() || !it->second.peer) return;
    impl->page_message(it->second.peer, text ? std::string_view(text.get()) : std::string_view());
}

// Reached whether destroy() or GTK itself ends the window, which makes forget() the common place
// for the cleanup.
void on_destroy(GtkWidget*, gpointer p) {
    auto* d = data_of(p);
    if (auto impl = d->shell.lock()) impl->forget(d->label);
}

void free_view_data(gpointer p, GClosure*) { delete data_of(p); }

}  // namespace

// Builds the widgets for a record that create_window has already stored, and must run on the GTK
// loop. A label with no record, or with a window already open, is left alone, so a repeated call
// does no harm.
void GtkShell::Impl::open(const std::string& label) {
    WindowState state;
    WindowConfig config;
    {
        std::lock_guard lock(mutex);
        auto it = records.find(label);
        if (it == records.end() || windows.count(label)) return;
        state = it->second;
        config = configs[label];
    }
    Window w;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start so that its listener exists before the page's own scripts run; a
    // call the page made earlier than that would be lost.
    WebKitUserScript* script = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                                nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", kWorld);
    // The web context and the content manager are construct-only properties of a view, so they
    // have to be given here and cannot be set afterwards.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Its scale from the start: a place set before the first configure event is read with it.
    update(label, [f = factor_of(w.window)](WindowState& s) { s.scale = f; });
    gtk_window_set_title(GTK_WINDOW(w.window), state.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), state.width, state.height);
    if (config.kind.min_width > 0 || config.kind.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.kind.min_width;
        hints.min_height = config.kind.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Both coordinates are needed; with just one, placement is left to the window manager. They
    // are given in device pixels and converted for GTK.
    if (config.x && config.y) {
        const int f = factor_of(w.window);
        gtk_window_move(GTK_WINDOW(w.window), to_application(*config.x, f), to_application(*config.y, f));
    }
    gtk_window_set_decorated(GTK_WINDOW(w.window), config.kind.decorations);
    gtk_window_set_resizable(GTK_WINDOW(w.window), config.kind.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(w.window), config.kind.always_on_top);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), config.kind.focus_on_create);
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), config.kind.skip_taskbar);
    // Three things must agree for the desktop to show through: a visual with alpha, which some
    // screens lack, a window whose background GTK does not paint, and a clear view background. The
    // visual has to be set before the window is realized, hence before anything is shown.
    if (config.kind.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w.window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, visual);
        gtk_widget_set_app_paintable(w.window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    // The peer can outlive the window, as others may hold it by shared pointer. Its raw view
    // pointer is valid only until forget() or the shell's destructor clears it.
    w.peer = std::make_shared<Peer>();
    w.peer->shell = weak_from_this();
    w.peer->label_ = label;
    w.peer->view = w.view;

    // Each connection gets a ViewData of its own because each closure deletes the one it was
    // given; a shared one would be deleted several times.
    auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
        g_signal_connect_data(instance, signal, cb, new ViewData{weak_from_this(), label}, free_view_data, GConnectFlags(0));
    };
    connect(w.window, "delete-event", G_CALLBACK(on_delete));
    connect(w.window, "configure-event", G_CALLBACK(on_configure));
    connect(w.window, "window-state-event", G_CALLBACK(on_state));
    connect(w.window, "focus-in-event", G_CALLBACK(on_focus));
    connect(w.window, "focus-out-event", G_CALLBACK(on_focus));
    connect(w.window, "destroy", G_CALLBACK(on_destroy));
    connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy));
    // The detail after the double colon must equal the name the handler was registered under
    // above, or the signal never fires.
    connect(webkit_web_view_get_user_content_manager(w.view), "script-message-received::ipc", G_CALLBACK(on_script_message));
    // Entered in the map before the load starts, since script messages and frames find the view
    // through it.
    windows[label] = w;
    webkit_web_view_load_uri(w.view, page_url(config.url).c_str());
    // The view is shown even when its window stays hidden, so that show() later needs to show the
    // window alone.
    gtk_widget_show(GTK_WIDGET(w.view));
    if (state.visible) gtk_widget_show(w.window);
}

std::string GtkShell::Impl::page_url(const std::string& url) {
    if (url.starts_with("qel-app:") || url.starts_with("about:")) return url;
    std::string rest = url;
    while (rest.starts_with("/")) rest.erase(0, 1);
    return std::string(kAppPageOrigin) + "/" + (rest.empty() ? std::string("index.html") : rest);
}

// Undoes open() once the widget is being destroyed. The map lookup makes a second call for the
// same label a no-op, and the peer's pointer is cleared before the entry goes, so frames already
// queued find no view.
void GtkShell::Impl::forget(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    if (it->second.peer) it->second.peer->view = nullptr;
    windows.erase(it);
    bool known = false;
    {
        std::lock_guard lock(mutex);
        known = records.erase(label) > 0;
    }
    // The automation bridge's views of the window go with it.
    if (auto core = automation_bridge()) core->close_peers(label);
    // Raised after the record is erased and the lock released, so a handler that asks for this
    // label is told it no longer exists.
    if (known) raise(WindowEvent{label, "destroyed", Json::object()});
    // The last window gone ends the program normally.
    if (windows.empty() && !quit_asked) {
        // Set even when no main loop is running, for then there is nothing to quit: run() sees the
        // flag and returns without entering the loop.
        quit_asked = true;
        if (gtk_main_level() > 0) gtk_main_quit();
    }
}

namespace {

// The user data is a weak pointer on the heap, owned by the web context's registration. A request
// that comes after the shell has gone is finished with an error, so it does not hang.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer p) {
    if (auto impl = static_cast<std::weak_ptr<Impl>*>(p)->lock()) {
        impl->serve_app_page(request);
    } else {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell has gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

// Holds the scheme's name and not its handler. The handler is looked up for each request, so
// replacing it in register_scheme takes effect without a second registration in WebKit.
struct SchemeData {
    std::weak_ptr<Impl> shell;
    std::string scheme;
};

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* d = static_cast<SchemeData*>(p);
    auto impl = d->shell.lock();
    SchemeHandler handler;
    if (impl) {
        std::lock_guard lock(impl->mutex);
        if (auto it = impl->schemes.find(d->scheme); it != impl->schemes.end()) handler = it->second;
    }
    // A vanished shell leaves the handler empty too, so this one test covers both cases and impl
    // is known to be set below it.
    if (!handler) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    impl->serve_scheme(request, handler);
}

// The settings every view shares: media plays without a gesture, hidden pages keep their
// timers and animations running.
void tune_features(WebKitSettings* settings) {
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    WebKitFeatureList* all = webkit_settings_get_all_features();
    // The features belong to the list, so none of them may be used after it is released below.
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        const std::string id = webkit_feature_get_identifier(f);
        // Hidden-page DOM timer throttling and CSS animation suspension, whatever this
        // version calls them.
        if (id.starts_with("HiddenPage")) webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(all);
}

}  // namespace

GtkShell::GtkShell(core::Runtime& runtime, const fs::path& data_dir, const fs::path& cache_dir)
    : impl_(std::make_shared<Impl>(runtime)) {
    // Must come before any other GTK or GDK call. The checking form returns false where gtk_init
    // would end the process, so the caller gets an exception it can handle.
    if (!gtk_init_check(nullptr, nullptr)) throw Error("the GTK shell cannot open the display");
    fall_back_from_dmabuf_renderer(gdk_display_get_default());
    auto& i = *impl_;
    i.monitors.set(read_monitors());
    // Every window, and so the taskbar and the window switcher, shows the application's icon.
    GdkPixbuf* icon = app_icon_pixbuf(128);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    const std::string data = (data_dir / "webview").string(), cache = (cache_dir / "webview").string();
    // One data manager serves the context and so all the views; both directories are fixed when it
    // is built.
    i.data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
    i.context = webkit_web_context_new_with_website_data_manager(i.data_manager);
    i.settings = webkit_settings_new();
    tune_features(i.settings);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(i.context);
    // Being secure lets the application's pages count as a secure context, and being CORS-enabled
    // lets requests to the scheme take part in cross-origin checks. Both are set up before the
    // first view can load.
    webkit_security_manager_register_uri_scheme_as_secure(security, "qel-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qel-app");
    webkit_web_context_register_uri_scheme(
        i.context, "qel-app", on_app_scheme, new std::weak_ptr<Impl>(impl_),
        [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
    // Downloads are refused wherever they start.
    g_signal_connect(i.context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                         webkit_download_cancel(d);
                     }),
                     nullptr);
}

GtkShell::~GtkShell() {
    // Done before the lock is taken and while the shell's parts still exist.
    if (auto core = impl_->automation_bridge()) core->shutdown();
    // The application that handled the events has gone already.
    {
        std::lock_guard lock(impl_->mutex);
        // Cleared first, so that the windows destroyed below, and tasks that still hold the Impl,
        // find no application handler to call.
        impl_->window_events = nullptr;
        impl_->invoke = nullptr;
        impl_->schemes.clear();
    }
    impl_->quit_asked = true;
    // A window still open (the tray's Quit leaves them so) runs its "destroy" handler as it
    // goes, and that handler erases it from the map: the map is emptied before the walk, so
    // the walk never steps through a node the handler freed.
    auto windows = std::exchange(impl_->windows, {});
    for (auto& [label, w] : windows) {
        // The map is already empty, so forget() returns at its first lookup and does not clear
        // this pointer; it has to be done here, before the widget goes.
        if (w.peer) w.peer->view = nullptr;
        if (w.window) gtk_widget_destroy(w.window);
    }
    // Released after the windows, whose views use all three.
    if (impl_->settings) g_object_unref(impl_->settings);
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->data_manager) g_object_unref(impl_->data_manager);
}

// The record is stored before the loop is asked to build anything, so window() knows the label at
// once, even from another thread. A label already in use is ignored and its first configuration
// stands.
void GtkShell::create_window(const WindowConfig& config) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->records.count(config.label)) return;
        impl_->records[config.label] = window_state_from(config);
        impl_->configs[config.label] = config;
    }
    impl_->on_loop([impl = impl_, label = config.label] { impl->open(label); });
}

// Answers with a copy from the records and never asks GTK, so it needs the lock but not the GTK
// thread.
std::optional<WindowState> GtkShell::window(const std::string& label) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->records.find(label);
    if (it == impl_->records.end()) return std::nullopt;
    return it->second;
}

std::vector<Monitor> GtkShell::monitors() const { return impl_->monitors.get(); }

std::vector<std::string> GtkShell::window_labels() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& [label, _] : impl_->records) out.push_back(label);
    return out;
}

// The record changes first. open() takes its starting visibility from there, so a show() or hide()
// that comes before the widgets exist still counts.
void GtkShell::show(const std::string& label) {
    impl_->update(label, [](WindowState& s) { s.visible = true; });
    impl_->with_window(label, [](Impl::Window& w) { gtk_widget_show(w.window); });
}

void GtkShell::hide(const std::string& label) {
    impl_->update(label, [](WindowState& s) {
        s.visible = false;
        // A hidden window cannot have the focus, so the record says so at once and does not wait
        // for the focus-out event.
        s.focused = false;
    });
    impl_->with_window(label, [](Impl::Window& w) { gtk_widget_hide(w.window); });
}

// The record is not touched, since the window manager may refuse; on_focus writes it when the
// focus really arrives.
void GtkShell::focus(const std::string& label) {
    impl_->with_window(label, [](Impl::Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

void GtkShell::maximize(const std::string& label) {
    impl_->update(label, [](WindowState& s) { s.maximized = true; });
    impl_->with_window(label, [](Impl::Window& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
}

void GtkShell::unminimize(const std::string& label) {
    impl_->update(label, [](WindowState& s) { s.minimized = false; });
    impl_->with_window(label, [](Impl::Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void GtkShell::set_inner_size(const std::string& label, int width, int height) {
    impl_->update(label, [&](WindowState& s) { s.width = width, s.height = height; });
    impl_->with_window(label, [width, height](Impl::Window& w) { gtk_window_resize(GTK_WINDOW(w.window), width, height); });
}

// The coordinates are recorded in device pixels as given. The conversion waits for the loop,
// because the factor comes from the widget.
void GtkShell::set_outer_position(const std::string& label, int x, int y) {
    impl_->update(label, [&](WindowState& s) { s.x = x, s.y = y; });
    impl_->with_window(label, [x, y](Impl::Window& w) {
        const int f = factor_of(w.window);
        gtk_window_move(GTK_WINDOW(w.window), to_application(x, f), to_application(y, f));
    });
}

// Both are posted, also on the GTK thread: their events reach handlers that may hold locks of
// their own while they ask for them.
void GtkShell::request_close(const std::string& label) {
    if (!window(label)) return;
    // Raises the same event as the window's close button, so the application decides in one place;
    // nothing is closed here.
    impl_->later([impl = impl_, label] { impl->raise(WindowEvent{label, "close_requested", Json::object()}); });
}

void GtkShell::destroy(const std::string& label) {
    impl_->later([impl = impl_, label] {
        // The window is looked up when the task runs, not when it is posted, so of two calls for
        // one label the second finds nothing and returns.
        auto it = impl->windows.find(label);
        if (it == impl->windows.end()) return;
        gtk_widget_destroy(it->second.window);  // "destroy" forgets it
    });
}

// The event is encoded once, and both the automation peers and the windows get that same text. No
// label means all of them; emit_to differs just in naming one.
void GtkShell::emit(const std::string& event, const ipc::EventPayload& payload) {
    auto frame = bridge::event_frame(event, payload);
    if (auto core = impl_->automation_bridge()) core->broadcast(bridge::Frame(frame), std::nullopt);
    impl_->broadcast(std::move(frame), std::nullopt);
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const ipc::EventPayload& payload) {
    auto frame = bridge::event_frame(event, payload);
    if (auto core = impl_->automation_bridge()) core->broadcast(bridge::Frame(frame), label);
    impl_->broadcast(std::move(frame), label);
}

void GtkShell::open_url(const std::string& url) { open_uri_outside(url); }

void GtkShell::clear_web_cache() {
    impl_->on_loop([impl = impl_] {
        // A time span of 0 clears the whole disk cache regardless of age, while cookies and local
        // storage stay. The work goes on in the background and its end is not awaited.
        webkit_website_data_manager_clear(impl->data_manager, WEBKIT_WEBSITE_DATA_DISK_CACHE, 0, nullptr, nullptr, nullptr);
    });
}

void GtkShell::set_prefer_dark_theme(bool dark) {
    impl_->on_loop([dark] {
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // The automation bridge, if there is one, gets a copy; this must come before the move below,
    // which empties the parameter. register_scheme and listen keep the same order.
    if (impl_->automation) impl_->automation->set_invoke_handler(handler);
    impl_->invoke = std::move(handler);
}

void GtkShell::set_dialog_handler(DialogHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->dialogs = std::move(handler);
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->window_events = std::move(handler);
}

// WebKit takes a scheme once per context, so a repeated call just swaps the stored handler and
// returns. The first call stores it before the loop registers the scheme, so the first request
// already finds it.
void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->automation) impl_->automation->register_scheme(scheme, handler);
        const bool first = !impl_->schemes.count(scheme);
        impl_->schemes[scheme] = std::move(handler);
        if (!first) return;
    }
    impl_->on_loop([impl = impl_, scheme] {
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_custom_scheme,
                                               new SchemeData{impl, scheme},
                                               [](gpointer p) { delete static_cast<SchemeData*>(p); });
    });
}

void GtkShell::listen(const std::string& event, EventListener listener) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->automation) impl_->automation->listen(event, listener);
    impl_->listeners[event].push_back(std::move(listener));
}

int GtkShell::run() {
    // A quit asked for before the loop started, by exit() or by the last window closing, has no
    // loop to end, so the flag is checked here; otherwise gtk_main would wait for a quit already
    // past.
    if (!impl_->quit_asked) gtk_main();
    return impl_->exit_code;
}

void GtkShell::exit(int code) {
    impl_->on_loop([impl = impl_, code] {
        // The code is stored before the loop is told to end, because run() returns it right
        // afterwards. When the last window closes instead, the code is left as it was.
        impl->exit_code = code;
        impl->quit_asked = true;
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

// Tries the status notifier first and falls back to the X11 notification area when that throws.
// The handler is copied into the first attempt, so it is still whole for the fallback.
void GtkShell::create_tray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler) {
    if (!impl_->on_gtk()) throw Error("the tray is made on the shell's loop");
    try {
        // A host that asks the item for its context menu gets it opened here.
        impl_->sni_menu = std::make_unique<TrayMenu>(labels, [handler](const char* item) { handler({"menu", "", "", item}); });
        // The menu is made first because this callback opens it. The callback holds a plain
        // pointer: the Impl owns the tray, and a shared pointer here would keep both alive
        // forever.
        impl_->sni_tray = std::make_unique<StatusNotifierTray>("", tooltip, labels, handler,
                                                               [impl = impl_.get()] { impl->sni_menu->popup(nullptr); });
    } catch (const std::exception& e) {
        // The menu serves the notifier alone, so it goes when the notifier fails; the notifier's
        // own pointer was never assigned.
        impl_->sni_menu.reset();
        // No session bus: the X11 notification area, where there is one.
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) throw;
        // Where the display is not X11 the first error has been thrown on above, so has_tray()
        // stays false and the caller learns the cause.
        impl_->icon_tray = std::make_unique<StatusIconTray>(tooltip, labels, std::move(handler));
    }
    impl_->has_tray = true;
}

bool GtkShell::has_tray() const { return impl_->has_tray; }

void GtkShell::set_tray_labels(const TrayLabels& labels) {
    // Which of these exist depends on how create_tray ended, and before it none do, so each is
    // tested; a call without a tray changes nothing.
    impl_->on_loop([impl = impl_, labels] {
        if (impl->sni_tray) impl->sni_tray->set_labels(labels);
        if (impl->sni_menu) impl->sni_menu->set_labels(labels);
        if (impl->icon_tray) impl->icon_tray->set_labels(labels);
    });
}

void GtkShell::set_tray_tooltip(const std::string& tooltip) {
    impl_->on_loop([impl = impl_, tooltip] {
        if (impl->sni_tray) impl->sni_tray->set_tooltip(tooltip);
        if (impl->icon_tray) impl->icon_tray->set_tooltip(tooltip);
    });
}

void GtkShell::post(std::function<void()> task) { impl_->on_loop(std::move(task)); }

bool GtkShell::on_loop_thread() const { return impl_->on_gtk(); }

}  // namespace ovik::platform
