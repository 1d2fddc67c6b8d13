#include "platform/clipboard_managers.hpp"

#include <gio/gio.h>

#include <string_view>

namespace ovik::platform {
namespace {

constexpr int kCallTimeoutMs = 5000;

constexpr const char* kKlipper = "org.kde.klipper";
constexpr const char* kGpaste = "org.gnome.GPaste";
constexpr const char* kGpastePath = "/org/gnome/GPaste";
constexpr const char* kGpasteInterface = "org.gnome.GPaste2";

ClipboardHistory unsupported() { return {"unsupported", {}, kClipboardUnsupported}; }

ClipboardHistory call_failed(GError*& error) {
    std::string text = error ? error->message : "the clipboard manager did not answer";
    g_clear_error(&error);
    return {"error", {}, text};
}

// Whether `name` is owned on the bus; a failed question counts as not.
bool owned(GDBusConnection* conn, const char* name) {
    GError* error = nullptr;
    GVariant* owner = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!owner) {
        g_clear_error(&error);
        return false;
    }
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    return has_owner;
}

// Whether a Klipper menu text is its line for an image: "▨ " and the size and depth, as in
// "▨ 640x480 32bpp" (the words between the numbers may be translated).
bool klipper_picture(std::string_view text) {
    static constexpr std::string_view sign = "\u25A8 ";
    if (!text.starts_with(sign)) return false;
    text.remove_prefix(sign.size());
    auto digits = [&text] {
        std::size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
        text.remove_prefix(n);
        return n > 0;
    };
    auto word = [&text] {
        std::size_t n = 0;
        while (n < text.size() && (text[n] < '0' || text[n] > '9') && text[n] != ' ') ++n;
        text.remove_prefix(n);
        return n > 0;
    };
    // width, a separator, height, a blank, depth, a unit
    if (!digits() || !word() || !digits() || !text.starts_with(' ')) return false;
    text.remove_prefix(1);
    return digits() && word() && text.empty();
}

// Klipper's menu texts, newest first; its lines for images are left out.
ClipboardHistory klipper_read(GDBusConnection* conn, std::size_t limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kKlipper, "/klipper", "org.kde.klipper.klipper", "getClipboardHistoryMenu",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) return call_failed(error);
    ClipboardHistory result{"ok", {}, std::nullopt};
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* text = nullptr;
    while (result.items.size() < limit && g_variant_iter_next(iter, "&s", &text))
        if (text && *text && !klipper_picture(text)) result.items.emplace_back(text);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
}

// Whether GPaste keeps the item as plain text: pictures, copied files and the passwords it
// hides are no texts to offer.
bool gpaste_text_item(GDBusConnection* conn, const gchar* uuid) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kGpaste, kGpastePath, kGpasteInterface, "GetElementKind",
                                                  g_variant_new("(s)", uuid), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;  // an item that cannot be told is skipped
    }
    const gchar* kind = nullptr;
    g_variant_get(reply, "(&s)", &kind);
    const bool text = kind && std::string_view(kind) == "Text";
    g_variant_unref(reply);
    return text;
}

// GPaste's history as (uuid, value) pairs, newest first.
ClipboardHistory gpaste_read(GDBusConnection* conn, std::size_t limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kGpaste, kGpastePath, kGpasteInterface, "GetHistory", nullptr,
                                                  G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                  &error);
    if (!reply) return call_failed(error);
    ClipboardHistory result{"ok", {}, std::nullopt};
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ss))", &iter);
    const gchar* uuid = nullptr;
    const gchar* value = nullptr;
    while (result.items.size() < limit && g_variant_iter_next(iter, "(&s&s)", &uuid, &value))
        if (value && *value && gpaste_text_item(conn, uuid)) result.items.emplace_back(value);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
}

}  // namespace

ClipboardHistory desktop_clipboard_history(const std::string& bus_address, std::size_t limit) {
    GError* error = nullptr;
    GDBusConnection* conn = nullptr;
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
    ClipboardHistory result = owned(conn, kKlipper) ? klipper_read(conn, limit)
                              : owned(conn, kGpaste) ? gpaste_read(conn, limit)
                                                     : unsupported();
    if (own) g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return result;
}

}  // namespace ovik::platform
