// A stand-in for GNOME's GPaste daemon on a private bus: owns org.gnome.GPaste and answers
// GetHistory and GetElementKind of org.gnome.GPaste2 on /org/gnome/GPaste. Arguments: the bus
// address, then "ok N" or "fail" (GetHistory refused). With "ok N" the history holds N items
// "u{i}", newest first: every third one an empty text; of the others, by i % 5, 0 and 1 are
// texts "entry {i}", 2 a password "hidden {i}", 3 an item whose kind cannot be read and 4 a
// picture. With "pictures N" the N items are all pictures. Prints "ready" once the name is owned; serves until its input ends.
#include <cstdlib>
#include <string>

#include "bus_service.hpp"

namespace {

const char* kXml =
    "<node><interface name='org.gnome.GPaste2'>"
    "<method name='GetHistory'><arg type='a(ss)' name='history' direction='out'/></method>"
    "<method name='GetElementKind'><arg type='s' name='uuid' direction='in'/>"
    "<arg type='s' name='kind' direction='out'/></method>"
    "</interface></node>";

bool g_fail = false;
bool g_pictures = false;
int g_count = 0;
GDBusConnection* g_conn = nullptr;
std::string g_input;

std::string value_of(int i) {
    if (g_pictures) return "[Image, " + std::to_string(i + 1) + " x 10]";
    if (i % 3 == 0) return "";
    switch (i % 5) {
        case 2: return "hidden " + std::to_string(i);
        case 4: return "[Image, 10 x 10]";
        default: return "entry " + std::to_string(i);
    }
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "GetHistory") {
        if (g_fail) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.GPaste.Error", "the history is unavailable");
            return;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
        for (int i = 0; i < g_count; ++i) {
            const std::string uuid = "u" + std::to_string(i), value = value_of(i);
            g_variant_builder_add(&b, "(ss)", uuid.c_str(), value.c_str());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ss))", &b));
        return;
    }
    const gchar* uuid = nullptr;
    g_variant_get(params, "(&s)", &uuid);
    const int i = uuid && uuid[0] == 'u' ? std::atoi(uuid + 1) : -1;
    if (i < 0 || i >= g_count || (!g_pictures && i % 3 != 0 && i % 5 == 3)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.GPaste.Error", "no such item");
        return;
    }
    const char* kind = g_pictures ? "Image" : i % 3 == 0 ? "Text" : i % 5 == 2 ? "Password" : i % 5 == 4 ? "Image" : "Text";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", kind));
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) {
    return ovik::fakes::take_lines(fd, loop, g_input, [](const std::string&) {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_fail = std::string(argv[2]) == "fail";
    g_pictures = std::string(argv[2]) == "pictures";
    if (!g_fail && argc > 3) g_count = std::atoi(argv[3]);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/gnome/GPaste", "org.gnome.GPaste", &vtable, g_conn, on_input,
                                         [] { ovik::fakes::print_line("ready"); });
}
