// A stand-in for KDE's clipboard manager on a private bus: owns org.kde.klipper and answers
// getClipboardHistoryMenu on /klipper. Arguments: the bus address, then "ok N" (N entries,
// every third one empty, the others "entry {i}"), "pictures N" (N entries as Klipper lists
// images: "▨ {w}x{h} {depth}bpp"), "mixed N" (by i % 3: a picture, "entry {i}", a text that
// only begins with the picture sign) or "fail". Prints "ready" once the name is
// owned; runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* kXml =
    "<node><interface name='org.kde.klipper.klipper'>"
    "<method name='getClipboardHistoryMenu'><arg type='as' direction='out'/></method>"
    "</interface></node>";

bool g_fail = false;
std::string g_mode;
int g_count = 0;

std::string entry(int i) {
    const std::string picture = "\u25A8 " + std::to_string(100 + i) + "x" + std::to_string(50 + i) + " 32bpp";
    if (g_mode == "pictures") return picture;
    if (g_mode == "mixed") {
        switch (i % 3) {
            case 0: return picture;
            case 1: return "entry " + std::to_string(i);
            default: return "\u25A8 marks a picture " + std::to_string(i);
        }
    }
    return i % 3 == 0 ? "" : "entry " + std::to_string(i);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.klipper.Failed", "the history is unavailable");
        return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (int i = 0; i < g_count; ++i) {
        const std::string text = entry(i);
        g_variant_builder_add(&b, "s", text.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_mode = argv[2];
    g_fail = g_mode == "fail";
    if (!g_fail && argc > 3) g_count = std::atoi(argv[3]);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        argv[1], static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) return 3;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/klipper", info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.kde.klipper", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) return 4;
    g_variant_unref(r);
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
