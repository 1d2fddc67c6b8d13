// A stand-in for polkit's authority on a private bus: owns org.freedesktop.PolicyKit1. A check
// of a granted action is answered authorized at once; any other check without user interaction
// is answered at once from the mode; one that allows interaction (the password dialog) prints
//   "ask <action> <self|other> <cancellation id>"
// ("self": the subject is the caller's own bus name or process) and waits. A "unix-process"
// subject must name a running process by its pid, start time and uid, or the check fails as
// polkit fails it for a process that is gone. Commands on standard input:
//   answer yes|no   -> the waiting check is answered authorized or not; prints "ok"
// CancelCheckAuthorization of the waiting check's id answers it Cancelled and prints
// "cancel <id>".
// Arguments: the bus address, then "challenge" (the user may prove themselves), "deny" (the
// policy refuses) or "unregistered" (the action is not installed), then the granted actions
// (the policy's "yes").
#include <gio/gio.h>
#include <glib-unix.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
std::set<std::string> g_granted;
std::string g_input;
GDBusMethodInvocation* g_waiting = nullptr;
std::string g_waiting_id;

void say(const std::string& line) { ovik::fakes::print_line(line); }

// The pid of the process behind a bus name, from the bus.
guint32 pid_of(const gchar* sender) {
    GVariant* r = g_dbus_connection_call_sync(g_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 pid = 0;
    if (r) {
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
    }
    return pid;
}

// Whether a process runs with that start time (the 22nd field of /proc/<pid>/stat) and uid.
bool process_is(guint32 pid, guint64 start_time, gint32 uid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 20 || f[19] != std::to_string(start_time)) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) return std::stoi(line.substr(4)) == uid;  // the real uid comes first
    return false;
}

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
    bool self = false;
    if (std::string(kind) == "unix-process") {
        guint32 pid = 0;
        guint64 start_time = 0;
        gint32 uid = -1;
        g_variant_lookup(subject, "pid", "u", &pid);
        g_variant_lookup(subject, "start-time", "t", &start_time);
        g_variant_lookup(subject, "uid", "i", &uid);
        g_variant_unref(subject);
        g_variant_unref(details);
        if (!process_is(pid, start_time, uid)) {
            const std::string text = "No such process for pid " + std::to_string(pid);
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed", text.c_str());
        }
        self = pid == pid_of(sender);
    } else {
        const gchar* name = "";
        g_variant_lookup(subject, "name", "&s", &name);
        self = std::string(kind) == "system-bus-name" && std::string(name) == sender;
        g_variant_unref(subject);
        g_variant_unref(details);
    }
    if (g_granted.count(action)) return g_dbus_method_invocation_return_value(invocation, answer(true, false));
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
    for (int i = 3; i < argc; ++i) g_granted.insert(argv[i]);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1",
                                         &vtable, g_conn, on_input, [] { say("ready"); });
}
