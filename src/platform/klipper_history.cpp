/*
 * Asks the clipboard manager for its entries over D-Bus and turns each outcome into a status. It
 * connects, checks that the manager's name has an owner, then requests the history. Once a
 * connection exists, every return passes through the done helper, which releases it.
 */
#include "platform/klipper_history.hpp"

#include <gio/gio.h>

namespace ovik::platform {
namespace {

constexpr const char* kName = "org.kde.klipper";

ClipboardHistory unsupported() { return {"unsupported", {}, kClipboardUnsupported}; }

}  // namespace

ClipboardHistory klipper_history(const std::string& bus_address, std::size_t limit) {
    GError* error = nullptr;
    GDBusConnection* conn = nullptr;
    // A connection opened from an address belongs to this call and is closed by done; the session
    // bus connection is shared within the process, so only its reference is dropped.
    const bool own = !bus_address.empty();
    if (own)
        conn = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else
        conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!conn) {
        g_clear_error(&error);
        return unsupported();
    }
    const auto done = [&](ClipboardHistory result) {
        if (own) g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        return result;
    };

    // Asking the bus first tells a desktop without the manager ("unsupported") from a manager that
    // fails ("error"), and avoids a call that could make the bus start the service.
    GVariant* owner = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owner) {
        g_clear_error(&error);
        return done(unsupported());
    }
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    if (!has_owner) return done(unsupported());

    GVariant* reply = g_dbus_connection_call_sync(conn, kName, "/klipper", "org.kde.klipper.klipper", "getClipboardHistoryMenu",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "the clipboard manager did not answer";
        g_clear_error(&error);
        return done({"error", {}, text});
    }
    ClipboardHistory result{"ok", {}, std::nullopt};
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* text = nullptr;
    // The size test comes first, so a limit of 0 reads nothing, and empty entries do not count
    // toward it. "&s" lends a pointer into reply, so the text is copied into items before reply is
    // released.
    while (result.items.size() < limit && g_variant_iter_next(iter, "&s", &text))
        if (text && *text) result.items.emplace_back(text);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return done(std::move(result));
}

}  // namespace ovik::platform
