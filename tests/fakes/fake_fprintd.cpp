// A stand-in for fprintd on a private bus: owns net.reactivated.Fprint with the manager and one
// reader at /net/reactivated/Fprint/Device/0, and prints one line per call that matters:
//   "claim", "verify-start <finger>", "verify-stop", "release".
// Commands on standard input, one a line (each answered "ok"):
//   status <result> <done: 0|1>   -> emits VerifyStatus(result, done) from the reader
//   vanish                        -> gives up the bus name, as when fprintd exits
// Arguments: the bus address, then "none" (no reader), "reader" (nothing enrolled),
// "enrolled" (one finger) or "busy" (enrolled, but Claim says another program holds it).
#include <gio/gio.h>
#include <glib-unix.h>

#include <sstream>
#include <string>

#include "bus_service.hpp"

namespace {

// Answers calls on two D-Bus objects that share one connection: on_manager hands out the reader's
// path and on_device plays the reader, both choosing the reply from g_mode. Nothing is remembered
// between calls, so VerifyStart is accepted without an earlier Claim, and the printed lines are
// the only record of the order. Signals start from standard input instead, where on_line emits
// them on the same g_conn. main must set g_mode before serving, as the handlers read it at each
// call.
const char* kManagerXml =
    "<node><interface name='net.reactivated.Fprint.Manager'>"
    "<method name='GetDefaultDevice'><arg type='o' direction='out'/></method>"
    "</interface></node>";
const char* kDeviceXml =
    "<node><interface name='net.reactivated.Fprint.Device'>"
    "<method name='ListEnrolledFingers'><arg type='s' direction='in'/><arg type='as' direction='out'/></method>"
    "<method name='Claim'><arg type='s' direction='in'/></method>"
    "<method name='Release'/>"
    "<method name='VerifyStart'><arg type='s' direction='in'/></method>"
    "<method name='VerifyStop'/>"
    "<signal name='VerifyStatus'><arg type='s'/><arg type='b'/></signal>"
    "</interface></node>";
// The manager's answer, the registration in main and the source of VerifyStatus must all use this
// path, or a client listening on the path it was given would miss the signal.
constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";
constexpr const char* kError = "net.reactivated.Fprint.Error.";

GDBusConnection* g_conn = nullptr;
std::string g_mode;
std::string g_input;

void say(const std::string& line) { ovik::fakes::print_line(line); }

// Joins the prefix, which ends in a dot, to the short name: "NoSuchDevice" goes out as
// net.reactivated.Fprint.Error.NoSuchDevice.
void fail(GDBusMethodInvocation* invocation, const char* name, const char* text) {
    g_dbus_method_invocation_return_dbus_error(invocation, (std::string(kError) + name).c_str(), text);
}

void on_manager(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
    if (g_mode == "none") return fail(invocation, "NoSuchDevice", "No devices available");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kDevicePath));
}

void on_device(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    // A busy reader has a finger enrolled too, so listing works there and only Claim is refused.
    const bool enrolled = g_mode == "enrolled" || g_mode == "busy";
    if (m == "ListEnrolledFingers") {
        if (!enrolled) return fail(invocation, "NoEnrolledPrints", "Failed to discover prints");
        // The null ends the array, since "^as" takes no length. The user name in the call makes no
        // difference.
        const gchar* fingers[] = {"right-index-finger", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", fingers));
    }
    if (m == "Claim") {
        if (g_mode == "busy") return fail(invocation, "AlreadyInUse", "Device was already claimed");
        say("claim");
    } else if (m == "VerifyStart") {
        if (!enrolled) return fail(invocation, "NoEnrolledPrints", "No fingerprints enrolled");
        const gchar* finger = nullptr;
        // The & borrows the text from params, so it is not freed here.
        g_variant_get(params, "(&s)", &finger);
        say(std::string("verify-start ") + finger);
    } else if (m == "VerifyStop") {
        say("verify-stop");
    } else if (m == "Release") {
        say("release");
    }
    // The four calls that get here return no values, so one empty reply serves them all. Refused
    // calls have returned earlier, because an invocation takes only one reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_line(const std::string& text) {
    std::istringstream line(text);
    std::string command, result;
    int done = 0;
    line >> command;
    // "status verify-match 1" emits (verify-match, true); a missing or non-numeric last word falls
    // through to the error answer.
    if (command == "status" && line >> result >> done) {
        g_dbus_connection_emit_signal(g_conn, nullptr, kDevicePath, "net.reactivated.Fprint.Device", "VerifyStatus",
                                      g_variant_new("(sb)", result.c_str(), done != 0), nullptr);
    } else if (command == "vanish") {
        // Only the name is given up; the connection and both objects stay. The call waits for the
        // bus to answer before "ok" is printed.
        GVariant* r = g_dbus_connection_call_sync(g_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", "net.reactivated.Fprint"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
    } else {
        return say("error unknown command");
    }
    // Emitting only queues the signal; the flush waits until it is written out, so "ok" comes
    // after it.
    g_dbus_connection_flush_sync(g_conn, nullptr, nullptr);
    say("ok");
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, on_line); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_mode = argv[2];
    static const GDBusInterfaceVTable manager = {on_manager, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kManagerXml, "/net/reactivated/Fprint/Manager", "net.reactivated.Fprint",
                                         &manager, g_conn, on_input, [] {
                                             static const GDBusInterfaceVTable device = {on_device, nullptr, nullptr, {}};
                                             GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kDeviceXml, nullptr);
                                             // Registering comes before "ready", so a test that
                                             // waits for that line finds the reader in place.
                                             g_dbus_connection_register_object(g_conn, kDevicePath, info->interfaces[0],
                                                                               &device, nullptr, nullptr, nullptr);
                                             say("ready");
                                         });
}
