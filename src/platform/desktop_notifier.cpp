#include "platform/desktop_notifier.hpp"

#include <gio/gio.h>

#include <iostream>
#include <map>
#include <mutex>

#include "core/error.hpp"
#include "platform/app_icon.hpp"

namespace ovik::platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kMatch =
    "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
    "path='/org/freedesktop/Notifications'";
constexpr int kIconSize = 48;

[[noreturn]] void throw_gerror(GError*& error, const char* fallback) {
    if (error) g_dbus_error_strip_remote_error(error);
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    throw Error(text);
}

// The icon as the hint "image-data": (width, height, rowstride, alpha, bits, channels, RGBA).
GVariant* icon_hint() {
    const auto rgba = app_icon_rgba(kIconSize);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1);
    return g_variant_new("(iiibii@ay)", kIconSize, kIconSize, kIconSize * 4, TRUE, 8, 4, bytes);
}

// Whether the server says it reads markup in bodies; one that does not answer is taken to.
bool server_reads_markup(GDBusConnection* conn) {
    GVariant* r = g_dbus_connection_call_sync(conn, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return true;
    GVariantIter* caps = nullptr;
    g_variant_get(r, "(as)", &caps);
    bool markup = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap)) markup |= g_strcmp0(cap, "body-markup") == 0;
    g_variant_iter_free(caps);
    g_variant_unref(r);
    return markup;
}

}  // namespace

// Shared with the message filter, which may still run for a moment after it is removed.
struct DesktopNotifier::State {
    std::mutex mutex;
    GDBusConnection* conn = nullptr;  // under mutex
    bool own_connection = false;
    guint filter = 0;
    std::map<guint32, std::function<void()>> clicks;  // under mutex
    bool body_markup = true;  // the server reads markup in a body

    // May run on GDBus's worker thread (the filter's data goes last): it only lets go.
    ~State() {
        if (conn) g_object_unref(conn);
    }

    void heard(GDBusMessage* message) {
        if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return;
        if (g_strcmp0(g_dbus_message_get_interface(message), kName) != 0) return;
        if (g_strcmp0(g_dbus_message_get_path(message), kPath) != 0) return;
        const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        GVariant* body = g_dbus_message_get_body(message);
        std::function<void()> click;
        if (member == "ActionInvoked" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(body, "(u&s)", &id, &action);
            if (g_strcmp0(action, "default") != 0) return;
            std::lock_guard lock(mutex);
            auto it = clicks.find(id);
            if (it == clicks.end()) return;
            click = std::move(it->second);
            clicks.erase(it);
        } else if (member == "NotificationClosed" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(body, "(uu)", &id, &reason);
            // A click is followed by the close; it has been taken by then.
            std::lock_guard lock(mutex);
            clicks.erase(id);
            return;
        } else {
            return;
        }
        try {
            click();
        } catch (const std::exception& e) {
            std::cerr << "[notify] a notification click failed: " << error_text(e) << "\n";
        }
    }
};

DesktopNotifier::DesktopNotifier(std::string bus_address) : address_(std::move(bus_address)) {}

DesktopNotifier::~DesktopNotifier() {
    if (!state_) return;
    if (state_->filter) g_dbus_connection_remove_filter(state_->conn, state_->filter);
    if (state_->own_connection) g_dbus_connection_close_sync(state_->conn, nullptr, nullptr);
}

void DesktopNotifier::notify(const std::string& title, const std::string& body, std::function<void()> on_click) {
    GError* error = nullptr;
    std::shared_ptr<State> state_ref;
    {
        static std::mutex connect_mutex;
        std::lock_guard connect(connect_mutex);
        if (!state_) {
            auto state = std::make_shared<State>();
            state->own_connection = !address_.empty();
            if (state->own_connection)
                state->conn = g_dbus_connection_new_for_address_sync(
                    address_.c_str(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
            else
                state->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!state->conn) throw_gerror(error, "no session bus");
            const auto closing = [&] {
                if (state->own_connection) g_dbus_connection_close_sync(state->conn, nullptr, nullptr);
            };
            // Only the name's owner's signals reach us (the bus checks the sender).
            GVariant* r = g_dbus_connection_call_sync(state->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", kMatch),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (!r) {
                closing();
                throw_gerror(error, "the bus refused the notification signals");
            }
            g_variant_unref(r);
            state->body_markup = server_reads_markup(state->conn);
            state->filter = g_dbus_connection_add_filter(
                state->conn,
                [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                    if (incoming) (*static_cast<std::shared_ptr<State>*>(data))->heard(message);
                    return message;
                },
                new std::shared_ptr<State>(state), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
            state_ = std::move(state);
        }
        state_ref = state_;
    }
    GDBusConnection* conn = state_ref->conn;

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("vode.qel.desktop"));
    g_variant_builder_add(&hints, "{sv}", "image-data", icon_hint());
    // The body as typed: a server that reads markup in it gets its markup characters escaped.
    gchar* text = state_ref->body_markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Qel Vevu", 0u, "", title.c_str(), text, &actions, &hints, -1);
    g_free(text);
    // Not under the lock: the filter that takes it runs on the thread that brings the reply.
    GVariant* reply = g_dbus_connection_call_sync(conn, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) throw_gerror(error, "the notification could not be shown");
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (!on_click) return;
    std::lock_guard lock(state_ref->mutex);
    state_ref->clicks[id] = std::move(on_click);
}

}  // namespace ovik::platform
