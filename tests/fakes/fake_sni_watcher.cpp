// A stand-in for the desktop's tray host on a private bus: owns org.kde.StatusNotifierWatcher,
// prints "registered <service>" for every item that registers, and acts as the host on the
// last one through commands read from standard input, one a line, each answered by one line:
//   activate | secondary | context        -> "ok" or "error <text>"
//   get <Property>                        -> the property: texts as they are, ToolTip as its
//                                            title, IconPixmap as "<w>x<h> <bytes>"
//   layout                                -> "<revision> <label>|<label>|-|<label>"
//   click <label>                         -> "ok" after the item's "clicked" event was sent
// Argument: the bus address. Prints "ready" once the name is owned; runs until killed.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_service.hpp"

namespace {

// Plays both sides of the tray protocol over one connection. Incoming registrations reach on_call,
// which stores the sender in g_item; commands from standard input reach run, which calls back into
// that item through call. An item must therefore have registered before a command can succeed. The
// menu commands both fetch a fresh layout through items, so nothing about the menu is cached
// between them. Failures travel back as text in an error string, which run turns into the answer
// line.
const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

GDBusConnection* g_conn = nullptr;
std::string g_item;  // the unique name of the last registered item
std::string g_input;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // The sender is kept rather than the argument, because it is the bus name of the very
        // connection that registered and can be called directly. A later registration replaces it.
        g_item = sender;
        say(std::string("registered ") + service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    // GDBus refuses properties that kXml does not declare, so the other return only ever answers
    // IsStatusNotifierHostRegistered.
    if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
}

GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, std::string& error_text) {
    GError* error = nullptr;
    // Blocks for up to 5000 ms. The call consumes the floating args, and a non-null result belongs
    // to the caller, who must unref it.
    GVariant* r = g_dbus_connection_call_sync(g_conn, g_item.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
        // There may be no GError to read, yet the text must not stay empty: layout tells failure
        // from an empty menu by this string alone.
        error_text = error ? error->message : "failed";
        g_clear_error(&error);
    }
    return r;
}

std::string label_of(GVariant* props) {
    const gchar* text = nullptr;
    // The type is checked first, so a separator gives "-" even if it also has a label. Other types
    // go on to the label lookup, which overwrites text.
    if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") return "-";
    if (g_variant_lookup(props, "label", "&s", &text)) return text;
    return "?";
}

// The menu's items: (id, label) in order.
std::vector<std::pair<int, std::string>> items(guint32& revision, std::string& error) {
    std::vector<std::pair<int, std::string>> out;
    // Asks from the root (0) to any depth (-1), with an empty name list, which requests every
    // property.
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    if (!r) return out;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Only the root's direct children are listed; entries of submenus are left out.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Children arrive as variants inside an array, so each is unboxed first, and box and
        // content are released separately.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
        // label_of returns a copy, so props can be released right after.
        out.emplace_back(id, label_of(props));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

void run(const std::string& line) {
    std::string error;
    const auto space = line.find(' ');
    // Only the first space splits, so labels may contain spaces: "click Open log" gives "click"
    // and "Open log". Without a space, substr takes the whole line as the command.
    const std::string cmd = line.substr(0, space), arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "activate" || cmd == "secondary" || cmd == "context") {
        const char* method = cmd == "activate" ? "Activate" : cmd == "secondary" ? "SecondaryActivate" : "ContextMenu";
        GVariant* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10), error);
        if (r) g_variant_unref(r);
        // r has been released by now and is only tested for null.
        say(r ? "ok" : "error " + error);
    } else if (cmd == "get") {
        GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", arg.c_str()), error);
        if (!r) return say("error " + error);
        GVariant* value = nullptr;
        g_variant_get(r, "(v)", &value);
        std::string text;
        // The value's type is tested before the property's name, so a ToolTip sent as a plain
        // string is printed whole.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            text = g_variant_get_string(value, nullptr);
        } else if (arg == "ToolTip") {
            const gchar* title = nullptr;
            // The null pointers skip the fields that are not needed. The title is borrowed from
            // value, so it is copied into text before value is released.
            g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
            text = title;
        } else if (arg == "IconPixmap" && g_variant_n_children(value) > 0) {
            GVariant* first = g_variant_get_child_value(value, 0);
            gint32 w = 0, h = 0;
            GVariant* bytes = nullptr;
            g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
            // Only the first size offered is reported: a 22 by 22 icon with 4 bytes a pixel gives
            // "22x22 1936". An empty list takes the branch below instead.
            text = std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(g_variant_n_children(bytes));
            g_variant_unref(bytes);
            g_variant_unref(first);
        } else {
            gchar* printed = g_variant_print(value, FALSE);
            text = printed;
            g_free(printed);
        }
        g_variant_unref(value);
        g_variant_unref(r);
        say(text);
    } else if (cmd == "layout") {
        guint32 revision = 0;
        const auto list = items(revision, error);
        // An empty list is a valid menu, so the error text decides. Revision 3 with Open, a
        // separator and Quit prints "3 Open|-|Quit".
        if (!error.empty()) return say("error " + error);
        std::string text = std::to_string(revision) + " ";
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "|" : "") + list[i].second;
        say(text);
    } else if (cmd == "click") {
        guint32 revision = 0;
        for (const auto& [id, label] : items(revision, error)) {
            // The first item with the label wins; the return below keeps duplicates from being
            // clicked as well.
            if (label != arg) continue;
            GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
            if (r) g_variant_unref(r);
            return say(r ? "ok" : "error " + error);
        }
        // Also reached when the layout could not be fetched, as the list is then empty; the reason
        // is added after the label.
        say("error no item " + arg + (error.empty() ? "" : ": " + error));
    } else {
        say("error unknown command");
    }
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, run); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &vtable, g_conn,
                                         on_input, [] { say("ready"); });
}
