// A stand-in for polkit's authority on a private bus: owns org.freedesktop.PolicyKit1. A check
// without user interaction is answered at once from the mode; one that allows interaction (the
// password dialog) prints
//   "ask <action> <self|other> <cancellation id>"
// ("self": the subject is the caller's own bus name) and waits. Commands on standard input:
//   answer yes|no   -> the waiting check is answered authorized or not; prints "ok"
// CancelCheckAuthorization of the waiting check's id answers it Cancelled and prints
// "cancel <id>".
// Arguments: the bus address, then "challenge" (the user may prove themselves), "deny" (the
// policy refuses) or "unregistered" (the action is not installed).
#include <gio/gio.h>
#include <glib-unix.h>

#include <string>

#include "bus_service.hpp"

namespace {

const char* kXml =
    "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'><arg type='(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{ss}' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='(bba{ss})' direction='out'/></method>"
    "<method name='CancelCheckAuthorization'><arg type='s' direction='in'/></method>"
    "</interface></node>";

GDBusConnection* g_conn = nullptr;
std::string g_mode;
std::string g_input;
GDBusMethodInvocation* g_waiting = nullptr;
std::string g_waiting_id;

void say(const std::string& line) { ovik::fakes::print_line(line); }

GVariant* answer(bool authorized, bool challenge) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    return g_variant_new("((bba{ss}))", authorized, challenge, &details);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "CancelCheckAuthorization") {
        const gchar* id = nullptr;
        g_variant_get(params, "(&s)", &id);
        if (g_waiting && g_waiting_id == id) {
            g_dbus_method_invocation_return_dbus_error(g_waiting, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                       "Authorization request was cancelled");
            g_waiting = nullptr;
            say(std::string("cancel ") + id);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const gchar *kind = nullptr, *action = nullptr, *id = nullptr;
    GVariant* subject = nullptr;
    GVariant* details = nullptr;
    guint32 flags = 0;
    g_variant_get(params, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subject, &action, &details, &flags, &id);
    const gchar* name = "";
    g_variant_lookup(subject, "name", "&s", &name);
    const bool self = std::string(kind) == "system-bus-name" && std::string(name) == sender;
    g_variant_unref(subject);
    g_variant_unref(details);
    if (g_mode == "unregistered") {
        const std::string text = std::string("Action ") + action + " is not registered";
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed", text.c_str());
        return;
    }
    if (g_mode == "deny") return g_dbus_method_invocation_return_value(invocation, answer(false, false));
    if ((flags & 1) == 0) return g_dbus_method_invocation_return_value(invocation, answer(false, true));
    g_waiting = invocation;
    g_waiting_id = id;
    say(std::string("ask ") + action + (self ? " self " : " other ") + id);
}

void on_line(const std::string& line) {
    if ((line != "answer yes" && line != "answer no") || !g_waiting) return say("error no waiting check");
    g_dbus_method_invocation_return_value(g_waiting, answer(line == "answer yes", line != "answer yes"));
    g_waiting = nullptr;
    g_dbus_connection_flush_sync(g_conn, nullptr, nullptr);
    say("ok");
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, on_line); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_mode = argv[2];
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1",
                                         &vtable, g_conn, on_input, [] { say("ready"); });
}
