#pragma once
// The D-Bus fakes' common start: connect to the private bus at `address`, export one object
// (every interface of its XML), take its well-known name, say "ready", then serve until the
// stdin handler quits the loop.
// The exit codes name the step that failed.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ovik::fakes {

// One line of the fake's output, at once.
inline void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// For the stdin handler: reads what arrived on `fd` and hands each whole line to `each`; at the
// input's end quits `loop` and removes the source.
template <class F>
gboolean take_lines(gint fd, gpointer loop, std::string& pending, F each) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        each(line);
    }
    return G_SOURCE_CONTINUE;
}

inline int serve_bus_object(const char* address, const char* xml, const char* path, const char* name,
                            const GDBusInterfaceVTable* vtable, GDBusConnection*& conn, GUnixFDSourceFunc on_input,
                            void (*ready)()) {
    GError* error = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) return 3;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Every interface of the node, on the one object and with the one vtable.
    for (GDBusInterfaceInfo** i = info->interfaces; *i != nullptr; ++i)
        g_dbus_connection_register_object(conn, path, *i, vtable, nullptr, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                              nullptr, &error);
    if (!r) return 4;
    g_variant_unref(r);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, G_IO_IN, on_input, loop);
    ready();
    g_main_loop_run(loop);
    return 0;
}

}  // namespace ovik::fakes
