// A stand-in for firewalld 1.3 on a private bus, as a user who is not root meets it: it owns
// org.fedoraproject.FirewallD1 and answers the methods this program and the stand-in
// firewall-cmd call, each only to a caller that holds the method's polkit action, asked of the
// polkit on the bus as the real daemon asks it (the caller's bus name, interaction allowed);
// with no polkit on the bus, only root's calls pass. Root, here, is a process whose environment
// holds FAKE_FIREWALLD_ROOT=1: the stand-in firewall-cmd, which only the elevated run starts.
// Refusals and failures carry the real names and texts: NotAuthorizedException
// "Not Authorized(polkit): <action>", Exception "INVALID_ZONE: <name>", "ALREADY_ENABLED: ...",
// "NOT_ENABLED: ..." (removing a port that is not there).
//
// The running and the permanent configurations are apart, as in the real daemon: the zone
// interface reads and changes the running one, the config objects
// (/org/fedoraproject/FirewallD1/config/zone/<n>) the permanent one. The zones are firewalld's
// own, trusted with the target ACCEPT, block and drop with theirs.
//
// Prints "ready". Commands on standard input, each answered "ok" unless said:
//   bind <zone>                       every interface belongs to <zone> (none by default)
//   port <zone> <port> <protocol>     opens a port (or a range "5000-5010") in a running zone
//   keep <zone> <port> <protocol>     opens it in the permanent zone
//   close <zone> <port> <protocol>    takes it away again
//   service <name> <port> <protocol>  defines a service with that one port
//   include <service> <other>         the service includes another
//   enable <zone> <service>           lists a service in a running zone
//   target <zone> <target>            a zone's target, in both configurations
//   source <zone> <address>           binds a source address to a running zone
//   rule <zone> <rich rule ...>       adds a rich rule to a running zone
//   reload                            the running configuration becomes the permanent one
//   stall                             no later call is answered
//   ports <runtime|permanent> <zone>  answers "ports" and the zone's entries ("5000/udp", ...)
//   calls                             answers "calls" and the methods called so far
// Arguments: the bus address, the default zone.
#include <gio/gio.h>
#include <glib-unix.h>

#include <fstream>
#include <iterator>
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
    "<method name='getActiveZones'><arg type='a{sa{sas}}' direction='out'/></method>"
    "<method name='getZoneSettings2'><arg type='s' direction='in'/><arg type='a{sv}' direction='out'/></method>"
    "<method name='addPort'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='removePort'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='queryPort'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='b' direction='out'/></method>"
    "</interface></node>";

const char* kConfigXml =
    "<node><interface name='org.fedoraproject.FirewallD1.config'>"
    "<method name='getZoneByName'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

const char* kConfigZoneXml =
    "<node><interface name='org.fedoraproject.FirewallD1.config.zone'>"
    "<method name='addPort'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='removePort'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='queryPort'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='b' direction='out'/></method>"
    "</interface></node>";

constexpr const char* kFwError = "org.fedoraproject.FirewallD1.Exception";
constexpr const char* kConfigZonePath = "/org/fedoraproject/FirewallD1/config/zone/";

// Each method's polkit action, as firewalld's own decorators name them.
const std::map<std::string, std::string> kActions = {
    {"getDefaultZone", "org.fedoraproject.FirewallD1.info"},
    {"getZoneOfInterface", "org.fedoraproject.FirewallD1.info"},
    {"getActiveZones", "org.fedoraproject.FirewallD1.info"},
    {"getZoneSettings2", "org.fedoraproject.FirewallD1.config.info"},
    {"getServiceSettings2", "org.fedoraproject.FirewallD1.config.info"},
    {"queryPort", "org.fedoraproject.FirewallD1.config.info"},
    {"addPort", "org.fedoraproject.FirewallD1.config"},
    {"removePort", "org.fedoraproject.FirewallD1.config"},
    {"getZoneByName", "org.fedoraproject.FirewallD1.config"},
};

struct Zone {
    std::string target = "default";
    std::set<std::pair<std::string, std::string>> ports;  // (port or range, protocol)
    std::vector<std::string> services, sources, rules;
};
using Config = std::map<std::string, Zone>;

struct Service {
    std::vector<std::pair<std::string, std::string>> ports;
    std::vector<std::string> includes;
};

GDBusConnection* g_conn = nullptr;
std::string g_default_zone;
std::string g_bound_zone;
Config g_runtime, g_permanent;
std::map<std::string, Service> g_services;
std::vector<std::string> g_calls;
bool g_stalled = false;
std::vector<GDBusMethodInvocation*> g_unanswered;
std::string g_input;

void say(const std::string& line) { ovik::fakes::print_line(line); }

GVariant* one_text(const std::string& s) { return g_variant_new("(s)", s.c_str()); }

void fail(GDBusMethodInvocation* invocation, const std::string& text) {
    g_dbus_method_invocation_return_dbus_error(invocation, kFwError, text.c_str());
}

Config initial_zones() {
    Config zones;
    for (const char* name : {"block", "dmz", "drop", "external", "home", "internal", "nm-shared", "public", "trusted", "work"})
        zones[name];
    zones["trusted"].target = "ACCEPT";
    zones["block"].target = "%%REJECT%%";
    zones["drop"].target = "DROP";
    return zones;
}

GVariant* call_bus(const char* dest, const char* path, const char* iface, const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(g_conn, dest, path, iface, method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, nullptr);
}

bool caller_is_root(const gchar* sender) {
    GVariant* r = call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           g_variant_new("(s)", sender), "(u)");
    if (!r) return false;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    for (std::string var; std::getline(in, var, '\0');)
        if (var == "FAKE_FIREWALLD_ROOT=1") return true;
    return false;
}

// How the daemon refused `action` to `sender` ("polkit", or "uid" with no polkit to ask), or
// "" when it holds it.
std::string refusal(const gchar* sender, const std::string& action) {
    if (caller_is_root(sender)) return "";
    GVariant* owned = call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", "org.freedesktop.PolicyKit1"), "(b)");
    gboolean has_polkit = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has_polkit);
        g_variant_unref(owned);
    }
    if (!has_polkit) return "uid";
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(sender));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    // Interaction allowed: the real daemon lets polkit ask for a password.
    GVariant* r = call_bus("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                           g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action.c_str(), &details, 1u, ""),
                           "((bba{ss}))");
    gboolean authorized = FALSE;
    if (r) {
        g_variant_get(r, "((bb@a{ss}))", &authorized, nullptr, nullptr);
        g_variant_unref(r);
    }
    return authorized ? "" : "polkit";
}

// "5000" within "5000" or "4990-5010".
bool in_range(const std::string& port, const std::string& range) {
    const auto dash = range.find('-');
    try {
        const int p = std::stoi(port);
        const int lo = std::stoi(range.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(range.substr(dash + 1));
        return lo <= p && p <= hi;
    } catch (const std::exception&) {
        return false;
    }
}

bool zone_holds(const Zone& z, const std::string& port, const std::string& proto) {
    for (const auto& [range, p] : z.ports)
        if (p == proto && in_range(port, range)) return true;
    return false;
}

// The zone of a name ("" is the default zone, as firewalld's check_zone has it), or null.
Zone* zone_named(Config& config, std::string name) {
    if (name.empty()) name = g_default_zone;
    const auto it = config.find(name);
    return it == config.end() ? nullptr : &it->second;
}

GVariant* texts(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : list) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

template <class Ports>
GVariant* port_pairs(const Ports& ports) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [port, proto] : ports) g_variant_builder_add(&b, "(ss)", port.c_str(), proto.c_str());
    return g_variant_builder_end(&b);
}

// A settings dictionary leaves empty lists out, as firewalld's does.
void add_unless_empty(GVariantBuilder& dict, const char* key, bool empty, GVariant* value) {
    if (empty) {
        g_variant_unref(g_variant_ref_sink(value));
        return;
    }
    g_variant_builder_add(&dict, "{sv}", key, value);
}

GVariant* zone_settings(const std::string& name, const Zone& z) {
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dict, "{sv}", "short", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&dict, "{sv}", "target", g_variant_new_string(z.target.c_str()));
    add_unless_empty(dict, "ports", z.ports.empty(), port_pairs(z.ports));
    add_unless_empty(dict, "services", z.services.empty(), texts(z.services));
    add_unless_empty(dict, "sources", z.sources.empty(), texts(z.sources));
    add_unless_empty(dict, "rules_str", z.rules.empty(), texts(z.rules));
    return g_variant_new("(a{sv})", &dict);
}

GVariant* service_settings(const std::string& name, const Service& s) {
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dict, "{sv}", "short", g_variant_new_string(name.c_str()));
    add_unless_empty(dict, "ports", s.ports.empty(), port_pairs(s.ports));
    add_unless_empty(dict, "includes", s.includes.empty(), texts(s.includes));
    return g_variant_new("(a{sv})", &dict);
}

GVariant* active_zones() {
    // Zones bound to sources; interfaces are not named here.
    GVariantBuilder zones;
    g_variant_builder_init(&zones, G_VARIANT_TYPE("a{sa{sas}}"));
    for (const auto& [name, z] : g_runtime) {
        if (z.sources.empty()) continue;
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a{sas}"));
        g_variant_builder_add(&bound, "{s@as}", "sources", texts(z.sources));
        g_variant_builder_add(&zones, "{sa{sas}}", name.c_str(), &bound);
    }
    return g_variant_new("(a{sa{sas}})", &zones);
}

// Whether the call may go on: a stalled daemon keeps it, a caller without the action is refused.
bool admitted(const gchar* sender, const std::string& method, GDBusMethodInvocation* invocation) {
    g_calls.push_back(method);
    if (g_stalled) {
        g_unanswered.push_back(invocation);
        return false;
    }
    const auto action = kActions.at(method);
    const std::string how = refusal(sender, action);
    if (how.empty()) return true;
    const std::string text = "Not Authorized(" + how + "): " + action;
    g_dbus_method_invocation_return_dbus_error(invocation, "org.fedoraproject.FirewallD1.NotAuthorizedException", text.c_str());
    return false;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (!admitted(sender, m, invocation)) return;
    if (m == "getDefaultZone") return g_dbus_method_invocation_return_value(invocation, one_text(g_default_zone));
    if (m == "getActiveZones") return g_dbus_method_invocation_return_value(invocation, active_zones());
    if (m == "addPort" || m == "removePort" || m == "queryPort") {
        const gchar *zone = nullptr, *port = nullptr, *proto = nullptr;
        gint32 timeout = 0;
        if (m == "addPort")
            g_variant_get(params, "(&s&s&si)", &zone, &port, &proto, &timeout);
        else
            g_variant_get(params, "(&s&s&s)", &zone, &port, &proto);
        Zone* z = zone_named(g_runtime, zone);
        if (!z) return fail(invocation, std::string("INVALID_ZONE: ") + zone);
        const bool held = zone_holds(*z, port, proto);
        if (m == "queryPort") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", held));
        const std::string name = *zone ? zone : g_default_zone;
        if (m == "removePort") {
            if (z->ports.erase({port, proto}) == 0)
                return fail(invocation, "NOT_ENABLED: '" + std::string(port) + ":" + proto + "' not in '" + name + "'");
            return g_dbus_method_invocation_return_value(invocation, one_text(name));
        }
        if (held) return fail(invocation, "ALREADY_ENABLED: '" + std::string(port) + ":" + proto + "' already in '" + name + "'");
        z->ports.insert({port, proto});
        return g_dbus_method_invocation_return_value(invocation, one_text(name));
    }
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (m == "getZoneOfInterface") return g_dbus_method_invocation_return_value(invocation, one_text(g_bound_zone));
    if (m == "getZoneSettings2") {
        const Zone* z = zone_named(g_runtime, arg);
        if (!z) return fail(invocation, std::string("INVALID_ZONE: ") + arg);
        return g_dbus_method_invocation_return_value(invocation, zone_settings(*arg ? arg : g_default_zone, *z));
    }
    if (m == "getZoneByName") {
        const auto it = g_permanent.find(arg);
        if (it == g_permanent.end()) return fail(invocation, std::string("INVALID_ZONE: ") + arg);
        const auto index = std::distance(g_permanent.begin(), it);
        const std::string path = kConfigZonePath + std::to_string(index);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    }
    // getServiceSettings2
    const auto it = g_services.find(arg);
    if (it == g_services.end()) return fail(invocation, std::string("INVALID_SERVICE: ") + arg);
    g_dbus_method_invocation_return_value(invocation, service_settings(arg, it->second));
}

// The config object of one permanent zone: its path ends in the zone's index.
void on_config_zone_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    // The config objects' methods all need the config action.
    g_calls.push_back("config." + m);
    if (g_stalled) return g_unanswered.push_back(invocation);
    if (const std::string how = refusal(sender, kActions.at("addPort")); !how.empty()) {
        const std::string text = "Not Authorized(" + how + "): " + kActions.at("addPort");
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.fedoraproject.FirewallD1.NotAuthorizedException",
                                                          text.c_str());
    }
    auto it = g_permanent.begin();
    std::advance(it, std::stoi(std::string(path).substr(std::string(kConfigZonePath).size())));
    Zone& z = it->second;
    const gchar *port = nullptr, *proto = nullptr;
    g_variant_get(params, "(&s&s)", &port, &proto);
    const bool held = zone_holds(z, port, proto);
    if (m == "queryPort") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", held));
    if (m == "removePort") {
        if (z.ports.erase({port, proto}) == 0) return fail(invocation, "NOT_ENABLED: " + std::string(port) + ":" + proto);
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (held) return fail(invocation, "ALREADY_ENABLED: " + std::string(port) + ":" + proto);
    z.ports.insert({port, proto});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += " " + w;
    return out;
}

void on_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, rest, b, c;
    in >> verb >> a;
    std::getline(in >> std::ws, rest);
    std::istringstream(rest) >> b >> c;
    Zone* z = zone_named(g_runtime, a);
    if (verb == "bind") {
        g_bound_zone = a;
    } else if (verb == "port" && z) {
        z->ports.insert({b, c});
    } else if (verb == "keep" && zone_named(g_permanent, a)) {
        zone_named(g_permanent, a)->ports.insert({b, c});
    } else if (verb == "close" && z) {
        z->ports.erase({b, c});
    } else if (verb == "service") {
        g_services[a].ports = {{b, c}};
    } else if (verb == "include") {
        g_services[a].includes.push_back(b);
    } else if (verb == "enable" && z) {
        z->services.push_back(b);
    } else if (verb == "target" && z) {
        z->target = b;
        g_permanent[a].target = b;
    } else if (verb == "source" && z) {
        z->sources.push_back(b);
    } else if (verb == "rule" && z) {
        z->rules.push_back(rest);
    } else if (verb == "reload") {
        g_runtime = g_permanent;
    } else if (verb == "stall") {
        g_stalled = true;
    } else if (verb == "ports") {
        Zone* named = zone_named(a == "permanent" ? g_permanent : g_runtime, b);
        std::vector<std::string> entries;
        if (named)
            for (const auto& [port, proto] : named->ports) entries.push_back(port + "/" + proto);
        return say("ports" + joined(entries));
    } else if (verb == "calls") {
        return say("calls" + joined(g_calls));
    } else {
        return say("error unknown command");
    }
    say("ok");
}

gboolean on_input(gint fd, GIOCondition, gpointer loop) { return ovik::fakes::take_lines(fd, loop, g_input, on_line); }

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

void ready() {
    GDBusNodeInfo* config = g_dbus_node_info_new_for_xml(kConfigXml, nullptr);
    g_dbus_connection_register_object(g_conn, "/org/fedoraproject/FirewallD1/config", config->interfaces[0], &kVtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(config);
    static const GDBusInterfaceVTable vtable = {on_config_zone_call, nullptr, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kConfigZoneXml, nullptr);
    for (std::size_t i = 0; i < g_permanent.size(); ++i) {
        const std::string path = kConfigZonePath + std::to_string(i);
        g_dbus_connection_register_object(g_conn, path.c_str(), info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    }
    g_dbus_node_info_unref(info);
    say("ready");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_default_zone = argv[2];
    g_runtime = g_permanent = initial_zones();
    return ovik::fakes::serve_bus_object(argv[1], kXml, "/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1",
                                         &kVtable, g_conn, on_input, ready);
}
