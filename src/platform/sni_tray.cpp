#include "platform/sni_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/error.hpp"
#include "platform/app_icon.hpp"

namespace ovik::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kTitle = "Qel Vevu";
constexpr int kIconSize = 32;

constexpr const char* kXml = R"XML(<node>
<interface name='org.kde.StatusNotifierItem'>
  <property name='Category' type='s' access='read'/>
  <property name='Id' type='s' access='read'/>
  <property name='Title' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='WindowId' type='i' access='read'/>
  <property name='IconName' type='s' access='read'/>
  <property name='IconPixmap' type='a(iiay)' access='read'/>
  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
  <property name='ItemIsMenu' type='b' access='read'/>
  <property name='Menu' type='o' access='read'/>
  <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
  <signal name='NewTitle'/>
  <signal name='NewIcon'/>
  <signal name='NewToolTip'/>
  <signal name='NewStatus'><arg type='s'/></signal>
</interface>
<interface name='com.canonical.dbusmenu'>
  <method name='GetLayout'>
    <arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' direction='in'/>
    <arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/>
  </method>
  <method name='GetGroupProperties'>
    <arg type='ai' direction='in'/><arg type='as' direction='in'/><arg type='a(ia{sv})' direction='out'/>
  </method>
  <method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
  <method name='Event'>
    <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/><arg type='u' direction='in'/>
  </method>
  <method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>
  <method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>
  <method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/><arg type='ai' direction='out'/></method>
  <signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>
  <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>
  <property name='Version' type='u' access='read'/>
  <property name='TextDirection' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='IconThemePath' type='as' access='read'/>
</interface>
</node>)XML";

// Menu entries by id; 0 is the root.
constexpr const char* kItemIds[] = {"", "show", "hide", "", "quit"};
constexpr int kSeparator = 3;
constexpr int kLastItem = 4;

std::atomic<int> g_serial{0};

// GIO would otherwise start a bus of its own on an X11 display without one.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

struct StatusNotifierTray::Impl {
    GDBusConnection* conn = nullptr;
    bool own_connection = false;
    GDBusNodeInfo* info = nullptr;
    guint item_reg = 0, menu_reg = 0, name_owner = 0, watch = 0;
    GCancellable* cancel = g_cancellable_new();
    std::string service;
    std::string tooltip;
    TrayLabels labels;
    TrayEventHandler handler;
    std::function<void()> context_menu;
    guint32 revision = 1;

    ~Impl() {
        g_cancellable_cancel(cancel);
        if (watch) g_bus_unwatch_name(watch);
        if (name_owner) g_bus_unown_name(name_owner);
        if (item_reg) g_dbus_connection_unregister_object(conn, item_reg);
        if (menu_reg) g_dbus_connection_unregister_object(conn, menu_reg);
        if (info) g_dbus_node_info_unref(info);
        if (conn) {
            if (own_connection) g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_object_unref(cancel);
    }

    void raise(TrayEvent ev) const {
        if (!handler) return;
        try {
            handler(ev);
        } catch (const std::exception& e) {
            std::cerr << "[tray] a tray handler failed: " << error_text(e) << "\n";
        }
    }

    std::string label_of(int id) const {
        switch (id) {
        case 1: return labels.show;
        case 2: return labels.hide;
        case 4: return labels.quit;
        default: return "";
        }
    }

    GVariant* item_properties(int id) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (id == kSeparator) {
            g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label_of(id).c_str()));
            g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&b);
    }

    GVariant* layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0)
            for (int child = 1; child <= kLastItem; ++child)
                g_variant_builder_add(&children, "v", layout(child, depth - 1));
        GVariant* props = item_properties(id);
        return g_variant_new("(i@a{sv}av)", id, props, &children);
    }

    GVariant* pixmaps() const {
        const auto argb = app_icon_argb(kIconSize);
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        g_variant_builder_add(&b, "(ii@ay)", kIconSize, kIconSize, bytes);
        return g_variant_builder_end(&b);
    }

    void emit(const char* path, const char* iface, const char* signal, GVariant* args) const {
        g_dbus_connection_emit_signal(conn, nullptr, path, iface, signal, args, nullptr);
    }

    void register_with_watcher() {
        g_dbus_connection_call(conn, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                               [](GObject* source, GAsyncResult* res, gpointer) {
                                   GError* error = nullptr;
                                   GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                                   if (r) g_variant_unref(r);
                                   if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                                       std::cerr << "[tray] the tray host refused the icon: " << error->message << "\n";
                                   g_clear_error(&error);
                               },
                               nullptr);
    }
};

namespace {

using Impl = StatusNotifierTray::Impl;

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method;
    if (std::string(iface) == "org.kde.StatusNotifierItem") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m == "Activate") self->raise({"click", "left", "up", ""});
        else if (m == "SecondaryActivate") self->raise({"click", "middle", "up", ""});
        else if (m == "ContextMenu") {
            self->raise({"click", "right", "up", ""});
            if (self->context_menu) self->context_menu();
        }
        return;
    }
    // com.canonical.dbusmenu
    const auto known = [](int id) { return id >= 0 && id <= kLastItem; };
    if (m == "GetLayout") {
        gint32 parent = 0, depth = -1;
        g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
        if (!known(parent)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId", "no such menu item");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision, self->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai@as)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id))
            if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->item_properties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* props = known(id) ? self->item_properties(id) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty", "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event" || m == "EventGroup") {
        std::vector<int> clicked;
        if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
            if (std::string(event) == "clicked") clicked.push_back(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
                if (!known(id)) g_variant_builder_add(&errors, "i", id);
                else if (std::string(event) == "clicked") clicked.push_back(id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        }
        for (int id : clicked)
            if (id > 0 && id <= kLastItem && id != kSeparator) self->raise({"menu", "", "", kItemIds[id]});
    } else if (m == "AboutToShow") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name, GError**,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = name;
    if (std::string(iface) == "com.canonical.dbusmenu") {
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("vode.qel.desktop");
    if (p == "Title") return g_variant_new_string(kTitle);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // ToolTip: icon name, icon pixmaps, title, description.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->tooltip.c_str(), "");
}

const GDBusInterfaceVTable kVtable = {on_item_call, on_item_property, nullptr, {}};

}  // namespace

StatusNotifierTray::StatusNotifierTray(const std::string& bus_address, std::string tooltip, TrayLabels labels,
                                       TrayEventHandler handler, std::function<void()> context_menu)
    : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.context_menu = std::move(context_menu);
    d.tooltip = std::move(tooltip);
    d.labels = std::move(labels);
    d.handler = std::move(handler);
    GError* error = nullptr;
    d.own_connection = !bus_address.empty();
    if (d.own_connection)
        d.conn = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    else if (session_bus_known())
        d.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    else
        throw Error("no session bus");
    const auto fail = [&]() {
        std::string text = error ? error->message : "the tray could not be created";
        g_clear_error(&error);
        throw Error(text);
    };
    if (!d.conn) fail();
    d.info = g_dbus_node_info_new_for_xml(kXml, &error);
    if (!d.info) fail();
    d.item_reg = g_dbus_connection_register_object(d.conn, kItemPath, d.info->interfaces[0], &kVtable, &d, nullptr, &error);
    if (!d.item_reg) fail();
    d.menu_reg = g_dbus_connection_register_object(d.conn, kMenuPath, d.info->interfaces[1], &kVtable, &d, nullptr, &error);
    if (!d.menu_reg) fail();

    d.service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_serial);
    d.name_owner = g_bus_own_name_on_connection(d.conn, d.service.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                nullptr, nullptr);
    // Every watcher that appears (the first one, or one restarted with the desktop) learns of us.
    d.watch = g_bus_watch_name_on_connection(
        d.conn, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Impl*>(data)->register_with_watcher(); },
        nullptr, &d, nullptr);
}

StatusNotifierTray::~StatusNotifierTray() = default;

void StatusNotifierTray::set_labels(const TrayLabels& labels) {
    impl_->labels = labels;
    ++impl_->revision;
    impl_->emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", impl_->revision, 0));
}

void StatusNotifierTray::set_tooltip(const std::string& tooltip) {
    impl_->tooltip = tooltip;
    impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

const std::string& StatusNotifierTray::service() const { return impl_->service; }

}  // namespace ovik::platform
