// A stand-in for the desktop's notification server on a private bus: owns
// org.freedesktop.Notifications and prints, for every Notify, one line
//   "notify <id>|<app>|<summary>|<body>|<actions, comma-joined>|<desktop-entry hint>"
// and answers the id (1, 2, ...). Commands on standard input, one a line:
//   click <id>   -> emits ActionInvoked(id, "default"), then NotificationClosed; prints "ok"
// Arguments: the bus address, then "ok", "plain" (bodies are plain text: no "body-markup"
// capability) or "fail" (Notify fails). Prints "ready" once the name
// is owned; runs until killed or its input ends.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus_service.hpp"

namespace {

const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

GDBusConnection* g_conn = nullptr;
bool g_fail = false;
bool g_plain = false;  // a server that shows bodies as plain text
guint32 g_next = 0;
std::string g_input;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "GetCapabilities") {
        const gchar* caps[] = {"actions", "body", g_plain ? nullptr : "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (g_fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Failed",
                                                   "the notification server is unavailable");
        return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    std::string joined;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) joined += (joined.empty() ? "" : ",") + std::string(action);
    g_variant_iter_free(actions);
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    const guint32 id = ++g_next;
    say("notify " + std::to_string(id) + "|" + app + "|" + summary + "|" + body + "|" + joined + "|" + entry);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

void on_line(const std::string& line) {
    if (line.rfind("click ", 0) != 0) return say("error unknown command");
    const guint32 id = static_cast<guint32>(std::strtoul(line.c_str() + 6, nullptr, 10));
    g_dbus_connection_emit_signal(g_conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_emit_signal(g_conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
    g_dbus_connection_flush_sync(g_conn, nullptr, nullptr);
    say("ok");
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, on_line); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_fail = std::string(argv[2]) == "fail";
    g_plain = std::string(argv[2]) == "plain";
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &vtable,
                                         g_conn, on_input, [] { say("ready"); });
}
