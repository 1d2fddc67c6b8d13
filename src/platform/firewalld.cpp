#include "platform/firewalld.hpp"

#include <gio/gio.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "core/error.hpp"
#include "platform/polkit_check.hpp"
#include "platform/system_bus.hpp"

namespace ovik::platform {
// Named, not anonymous: the folder compiles in unity batches beside the other bus clients.
namespace firewalld_bus {

constexpr const char* kFwName = "org.fedoraproject.FirewallD1";
constexpr const char* kFwPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kFwMain = "org.fedoraproject.FirewallD1";
constexpr const char* kFwZone = "org.fedoraproject.FirewallD1.zone";

std::atomic<int> g_timeout_ms{5000};

constexpr const char* kFwRefusal = "org.fedoraproject.FirewallD1.NotAuthorizedException";

// The reply of one firewalld method; a refusal is thrown as FirewalldRefused.
struct Reply : BusReply {
    Reply(GDBusConnection* conn, const char* iface, const char* method, GVariant* args, const char* type) try
        : BusReply(conn, {kFwName, kFwPath, iface, method}, args, type, g_timeout_ms.load(), "firewalld") {
    } catch (const BusError& e) {
        if (e.name() == kFwRefusal) throw FirewalldRefused(e.what());
        // Any other failure goes on as it came.
    }
};

std::string one_text(const Reply& r) {
    const gchar* s = nullptr;
    g_variant_get(r.value(), "(&s)", &s);
    return s;
}

// "5000" or "5000-5010" holding `port`.
bool port_text_holds(std::string_view text, std::uint16_t port) {
    const auto dash = text.find('-');
    const std::string_view lo_text = text.substr(0, dash);
    const std::string_view hi_text = dash == std::string_view::npos ? lo_text : text.substr(dash + 1);
    unsigned lo = 0, hi = 0;
    const auto a = std::from_chars(lo_text.data(), lo_text.data() + lo_text.size(), lo);
    const auto b = std::from_chars(hi_text.data(), hi_text.data() + hi_text.size(), hi);
    if (a.ec != std::errc() || a.ptr != lo_text.data() + lo_text.size()) return false;
    if (b.ec != std::errc() || b.ptr != hi_text.data() + hi_text.size()) return false;
    return lo <= port && port <= hi;
}

bool holds(std::string_view p, std::string_view proto, std::uint16_t port) { return proto == "udp" && port_text_holds(p, port); }

// The texts of an "as" value in a settings dictionary; none when the key is absent (firewalld
// leaves empty lists out).
std::vector<std::string> texts_of(GVariant* dict, const char* key) {
    std::vector<std::string> out;
    GVariant* list = g_variant_lookup_value(dict, key, G_VARIANT_TYPE("as"));
    if (!list) return out;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    g_variant_unref(list);
    return out;
}

// Whether an "a(ss)" list of (port, protocol) in a settings dictionary holds UDP `port`.
bool ports_hold(GVariant* dict, std::uint16_t port) {
    GVariant* ports = g_variant_lookup_value(dict, "ports", G_VARIANT_TYPE("a(ss)"));
    if (!ports) return false;
    bool found = false;
    GVariantIter it;
    g_variant_iter_init(&it, ports);
    const gchar *p = nullptr, *proto = nullptr;
    while (!found && g_variant_iter_next(&it, "(&s&s)", &p, &proto)) found = holds(p, proto, port);
    g_variant_unref(ports);
    return found;
}

// A service holds the port by its own ports or by a service it includes (each read once:
// includes may loop).
bool service_holds(GDBusConnection* conn, const std::string& service, std::uint16_t port, std::set<std::string>& seen) {
    if (!seen.insert(service).second) return false;
    const Reply settings(conn, kFwMain, "getServiceSettings2", g_variant_new("(s)", service.c_str()), "(a{sv})");
    GVariant* dict = g_variant_get_child_value(settings.value(), 0);
    const bool own = ports_hold(dict, port);
    const auto includes = texts_of(dict, "includes");
    g_variant_unref(dict);
    if (own) return true;
    for (const auto& other : includes)
        if (service_holds(conn, other, port, seen)) return true;
    return false;
}

// The elements of a rich rule ("rule family=... source address=... port port=... protocol=...
// reject"): each keyword with the key="value" words after it; blanks inside quotes (a log
// prefix) split nothing.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> rich_elements(std::string_view rule) {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
    std::size_t i = 0;
    while (i < rule.size()) {
        if (rule[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        for (; i < rule.size() && (quoted || rule[i] != ' '); ++i) {
            if (rule[i] == '"')
                quoted = !quoted;
            else
                word += rule[i];
        }
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            out.push_back({word, {}});
        else if (!out.empty())
            out.back().second[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// Whether a rich rule rejects or drops traffic that may be UDP `port`'s: one that names
// another port, another protocol, or ICMP does not.
bool rich_rule_refuses(std::string_view rule, std::uint16_t port) {
    const auto elements = rich_elements(rule);
    bool refuses = false;
    for (const auto& [name, attrs] : elements) refuses = refuses || name == "reject" || name == "drop";
    if (!refuses) return false;
    for (const auto& [name, attrs] : elements) {
        const auto attr = [&attrs](const char* key) {
            const auto it = attrs.find(key);
            return it == attrs.end() ? std::string() : it->second;
        };
        if (name == "port" && !holds(attr("port"), attr("protocol"), port)) return false;
        if (name == "protocol" && attr("value") != "udp") return false;
        if (name == "icmp-block" || name == "icmp-type") return false;
    }
    return true;
}

UdpRule zone_rule(GDBusConnection* conn, const std::string& zone, std::uint16_t port) {
    const Reply settings(conn, kFwZone, "getZoneSettings2", g_variant_new("(s)", zone.c_str()), "(a{sv})");
    GVariant* dict = g_variant_get_child_value(settings.value(), 0);
    const gchar* target = "";
    g_variant_lookup(dict, "target", "&s", &target);
    const bool accepts_all = std::string_view(target) == "ACCEPT";
    const bool by_port = ports_hold(dict, port);
    const auto services = texts_of(dict, "services");
    const auto rules = texts_of(dict, "rules_str");
    g_variant_unref(dict);
    // Rich rules that reject or drop come before the zone's ports, services and target.
    for (const auto& rule : rules)
        if (rich_rule_refuses(rule, port)) return UdpRule::unknown;
    if (accepts_all || by_port) return UdpRule::open;
    std::set<std::string> seen;
    for (const auto& service : services)
        if (service_holds(conn, service, port, seen)) return UdpRule::open;
    return UdpRule::closed;
}

// The zones bound to source addresses (firewalld.info, like the zone of an interface).
std::vector<std::string> source_zones(GDBusConnection* conn) {
    std::vector<std::string> out;
    const Reply r(conn, kFwZone, "getActiveZones", nullptr, "(a{sa{sas}})");
    GVariant* zones = g_variant_get_child_value(r.value(), 0);
    GVariantIter it;
    g_variant_iter_init(&it, zones);
    const gchar* zone = nullptr;
    GVariant* bound = nullptr;
    while (g_variant_iter_next(&it, "{&s@a{sas}}", &zone, &bound)) {
        if (!texts_of(bound, "sources").empty()) out.emplace_back(zone);
        g_variant_unref(bound);
    }
    g_variant_unref(zones);
    return out;
}

std::string zone_of(GDBusConnection* conn, const std::string& route_interface) {
    if (!route_interface.empty()) {
        const Reply r(conn, kFwZone, "getZoneOfInterface", g_variant_new("(s)", route_interface.c_str()), "(s)");
        if (std::string zone = one_text(r); !zone.empty()) return zone;
    }
    const Reply r(conn, kFwMain, "getDefaultZone", nullptr, "(s)");
    return one_text(r);
}

// The interface and metric of each default route in /proc/net/route's text.
std::string best_default(std::string_view text, bool v6) {
    std::istringstream in{std::string(text)};
    std::string line, best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    if (!v6) std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        std::string iface, metric_hex;
        if (!v6) {
            // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
            iface = w[0];
            metric_hex = w[6];
        } else {
            // dest dest_len src src_len next_hop metric refcnt use flags iface
            if (w.size() < 10 || w[0] != std::string(32, '0') || w[1] != "00" || w[9] == "lo") continue;
            iface = w[9];
            metric_hex = w[5];
        }
        unsigned long metric = 0;
        const auto r = std::from_chars(metric_hex.data(), metric_hex.data() + metric_hex.size(), metric, v6 ? 16 : 10);
        if (r.ec != std::errc()) continue;
        if (best.empty() || metric < best_metric) {
            best = iface;
            best_metric = metric;
        }
    }
    return best;
}

std::string file_text(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace firewalld_bus

using namespace firewalld_bus;

std::string default_route_interface_in(std::string_view route_v4, std::string_view route_v6) {
    std::string iface = best_default(route_v4, false);
    return iface.empty() ? best_default(route_v6, true) : iface;
}

std::string default_route_interface() {
    return default_route_interface_in(file_text("/proc/net/route"), file_text("/proc/net/ipv6_route"));
}

bool firewalld_answers() { return system_bus_name_owned(kFwName, g_timeout_ms.load()); }

std::string firewalld_zone(const std::string& route_interface) {
    const SystemBus bus;
    return zone_of(bus.conn(), route_interface);
}

UdpRule firewalld_udp_rule(const std::string& route_interface, std::uint16_t port) {
    if (!polkit_holds(kFirewalldReadAction, g_timeout_ms.load())) return UdpRule::unknown;
    const SystemBus bus;
    GDBusConnection* conn = bus.conn();
    const std::string judged = zone_of(conn, route_interface);
    const UdpRule rule = zone_rule(conn, judged, port);
    if (rule != UdpRule::open) return rule;
    // A peer whose address a zone's source holds is judged by that zone instead.
    for (const auto& zone : source_zones(conn))
        if (zone != judged && zone_rule(conn, zone, port) != UdpRule::open) return UdpRule::unknown;
    return UdpRule::open;
}

void firewalld_timeout_set(std::chrono::milliseconds limit) { g_timeout_ms = static_cast<int>(limit.count()); }

}  // namespace ovik::platform
