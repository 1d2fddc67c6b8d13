/*
 * Opens a private connection to the system bus, makes blocking calls on it and turns GLib's errors
 * into exceptions. The SystemBus constructor does not throw when the bus is unreachable: it stores
 * the reason, and conn() throws it later, so a caller can test open() first. A BusReply uses the
 * connection for its one call and then owns the returned variant.
 */
#include "platform/system_bus.hpp"

#include <gio/gio.h>

#include "core/error.hpp"

namespace ovik::platform {

SystemBus::SystemBus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address) {
        // The message-bus flag makes GIO send the Hello that a bus daemon requires before other
        // calls.
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    // One check covers both steps, since a failed address lookup also leaves conn_ null with error
    // set.
    if (!conn_) {
        text_ = error ? error->message : "no system bus";
        g_clear_error(&error);
    }
}

SystemBus::~SystemBus() {
    if (!conn_) return;
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
}

GDBusConnection* SystemBus::conn() const {
    if (!conn_) throw Error(text_);
    return conn_;
}

BusReply::BusReply(GDBusConnection* conn, const BusMethod& m, GVariant* args, const char* type, int timeout_ms,
                   const std::string& service) {
    GError* error = nullptr;
    value_ = g_dbus_connection_call_sync(conn, m.dest, m.path, m.iface, m.method, args, G_VARIANT_TYPE(type),
                                         G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (value_) return;
    std::string text = "the bus call failed", name;
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        text = service + " did not answer in time.";
    } else if (error) {
        // The name is read before the strip below, which cuts the "GDBus.Error:name: " prefix from
        // the message.
        if (gchar* remote = g_dbus_error_get_remote_error(error)) {
            name = remote;
            g_free(remote);
        }
        g_dbus_error_strip_remote_error(error);
        text = error->message;
    }
    g_clear_error(&error);
    throw BusError(text, std::move(name));
}

// A constructor that throws never reaches its destructor, so value_ is non-null here.
BusReply::~BusReply() { g_variant_unref(value_); }

bool system_bus_name_owned(const char* name, int timeout_ms) {
    const SystemBus bus;
    if (!bus.open()) return false;
    try {
        const BusReply r(bus.conn(), {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
                         g_variant_new("(s)", name), "(b)", timeout_ms, "the system bus");
        gboolean owned = FALSE;
        g_variant_get(r.value(), "(b)", &owned);
        return owned;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace ovik::platform
