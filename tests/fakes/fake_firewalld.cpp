// A stand-in for firewalld on a private bus: owns org.fedoraproject.FirewallD1 and answers the
// runtime queries (default zone, an interface's zone, a zone's ports and services, a service's
// ports) and addPort, which the stand-in firewall-cmd calls. Prints "ready". Commands on standard input, each answered "ok":
//   bind <zone>                     every interface belongs to <zone> (none by default)
//   port <zone> <port> <protocol>   opens a port (or a range "5000-5010") in a zone
//   close <zone> <port> <protocol>  takes it away again
//   service <name> <port> <protocol> defines a service with that one port
//   enable <zone> <service>         lists a service in a zone
// Arguments: the bus address, the default zone.
#include <gio/gio.h>
#include <glib-unix.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus_service.hpp"

namespace {

const char* kXml =
    "<node>"
    "<interface name='org.fedoraproject.FirewallD1'>"
    "<method name='getDefaultZone'><arg type='s' direction='out'/></method>"
    "<method name='getServiceSettings2'><arg type='s' direction='in'/><arg type='a{sv}' direction='out'/></method>"
    "</interface>"
    "<interface name='org.fedoraproject.FirewallD1.zone'>"
    "<method name='getZoneOfInterface'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='getPorts'><arg type='s' direction='in'/><arg type='aas' direction='out'/></method>"
    "<method name='getServices'><arg type='s' direction='in'/><arg type='as' direction='out'/></method>"
    "<method name='addPort'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

GDBusConnection* g_conn = nullptr;
std::string g_default_zone;
std::string g_bound_zone;
std::map<std::string, std::set<std::pair<std::string, std::string>>> g_ports;  // zone -> (port, protocol)
std::map<std::string, std::pair<std::string, std::string>> g_services;        // name -> its port
std::map<std::string, std::vector<std::string>> g_enabled;                    // zone -> services
std::string g_input;

void say(const std::string& line) { ovik::fakes::print_line(line); }

GVariant* one_text(const std::string& s) { return g_variant_new("(s)", s.c_str()); }

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "getDefaultZone") return g_dbus_method_invocation_return_value(invocation, one_text(g_default_zone));
    if (m == "addPort") {
        const gchar *zone = nullptr, *port = nullptr, *proto = nullptr;
        gint32 timeout = 0;
        g_variant_get(params, "(&s&s&si)", &zone, &port, &proto, &timeout);
        g_ports[zone].insert({port, proto});
        return g_dbus_method_invocation_return_value(invocation, one_text(zone));
    }
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (m == "getZoneOfInterface") {
        return g_dbus_method_invocation_return_value(invocation, one_text(g_bound_zone));
    }
    if (m == "getPorts") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("aas"));
        for (const auto& [port, proto] : g_ports[arg]) {
            const gchar* pair[] = {port.c_str(), proto.c_str()};
            g_variant_builder_add_value(&b, g_variant_new_strv(pair, 2));
        }
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(aas)", &b));
    }
    if (m == "getServices") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& s : g_enabled[arg]) g_variant_builder_add(&b, "s", s.c_str());
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    }
    // getServiceSettings2
    const auto it = g_services.find(arg);
    if (it == g_services.end())
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.fedoraproject.FirewallD1.Exception",
                                                          "INVALID_SERVICE");
    GVariantBuilder ports;
    g_variant_builder_init(&ports, G_VARIANT_TYPE("a(ss)"));
    g_variant_builder_add(&ports, "(ss)", it->second.first.c_str(), it->second.second.c_str());
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dict, "{sv}", "short", g_variant_new_string(arg));
    g_variant_builder_add(&dict, "{sv}", "ports", g_variant_builder_end(&ports));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &dict));
}

void on_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b, c;
    in >> verb >> a >> b >> c;
    if (verb == "bind") {
        g_bound_zone = a;
    } else if (verb == "port") {
        g_ports[a].insert({b, c});
    } else if (verb == "close") {
        g_ports[a].erase({b, c});
    } else if (verb == "service") {
        g_services[a] = {b, c};
    } else if (verb == "enable") {
        g_enabled[a].push_back(b);
    } else {
        return say("error unknown command");
    }
    say("ok");
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, on_line); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_default_zone = argv[2];
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1",
                                         &vtable, g_conn, on_input, [] { say("ready"); });
}
