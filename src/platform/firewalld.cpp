#include "platform/firewalld.hpp"

#include <gio/gio.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "core/error.hpp"

namespace ovik::platform {
// Named, not anonymous: the folder compiles in unity batches beside the other bus clients.
namespace firewalld_bus {

constexpr const char* kFwName = "org.fedoraproject.FirewallD1";
constexpr const char* kFwPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kFwMain = "org.fedoraproject.FirewallD1";
constexpr const char* kFwZone = "org.fedoraproject.FirewallD1.zone";
constexpr int kFwCallMs = 5000;

// One private connection to the system bus for one question.
class SystemBus {
public:
    SystemBus() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (!conn_) {
            text_ = error ? error->message : "no system bus";
            g_clear_error(&error);
        }
    }
    ~SystemBus() {
        if (!conn_) return;
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool open() const { return conn_ != nullptr; }
    GDBusConnection* conn() const {
        if (!conn_) throw Error(text_);
        return conn_;
    }

private:
    GDBusConnection* conn_ = nullptr;
    std::string text_;
};

// The reply of one call; `args` is floating and consumed. Throws the bus's text.
struct Reply {
    GVariant* value = nullptr;
    Reply(GDBusConnection* conn, const char* dest, const char* iface, const char* method, GVariant* args, const char* type,
          const char* path = kFwPath) {
        GError* error = nullptr;
        value = g_dbus_connection_call_sync(conn, dest, path, iface, method, args, G_VARIANT_TYPE(type),
                                            G_DBUS_CALL_FLAGS_NONE, kFwCallMs, nullptr, &error);
        if (value) return;
        if (error) g_dbus_error_strip_remote_error(error);
        std::string text = error ? error->message : "the bus call failed";
        g_clear_error(&error);
        throw Error(text);
    }
    ~Reply() { g_variant_unref(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
};

std::string one_text(const Reply& r) {
    const gchar* s = nullptr;
    g_variant_get(r.value, "(&s)", &s);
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

bool service_holds(GDBusConnection* conn, const char* service, std::uint16_t port) {
    const Reply settings(conn, kFwName, kFwMain, "getServiceSettings2", g_variant_new("(s)", service), "(a{sv})");
    GVariant* dict = g_variant_get_child_value(settings.value, 0);
    GVariant* ports = g_variant_lookup_value(dict, "ports", G_VARIANT_TYPE("a(ss)"));
    g_variant_unref(dict);
    if (!ports) return false;
    bool found = false;
    GVariantIter it;
    g_variant_iter_init(&it, ports);
    const gchar *p = nullptr, *proto = nullptr;
    while (!found && g_variant_iter_next(&it, "(&s&s)", &p, &proto)) found = holds(p, proto, port);
    g_variant_unref(ports);
    return found;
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

bool firewalld_answers() {
    const SystemBus bus;
    if (!bus.open()) return false;
    try {
        const Reply r(bus.conn(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kFwName),
                      "(b)", "/org/freedesktop/DBus");
        gboolean owned = FALSE;
        g_variant_get(r.value, "(b)", &owned);
        return owned;
    } catch (const Error&) {
        return false;
    }
}

std::string firewalld_zone(const std::string& route_interface) {
    const SystemBus bus;
    GDBusConnection* conn = bus.conn();
    if (!route_interface.empty()) {
        const Reply r(conn, kFwName, kFwZone, "getZoneOfInterface", g_variant_new("(s)", route_interface.c_str()), "(s)");
        if (std::string zone = one_text(r); !zone.empty()) return zone;
    }
    const Reply r(conn, kFwName, kFwMain, "getDefaultZone", nullptr, "(s)");
    return one_text(r);
}

bool firewalld_udp_open(const std::string& zone, std::uint16_t port) {
    const SystemBus bus;
    GDBusConnection* conn = bus.conn();
    {
        const Reply r(conn, kFwName, kFwZone, "getPorts", g_variant_new("(s)", zone.c_str()), "(aas)");
        GVariantIter* entries = nullptr;
        g_variant_get(r.value, "(aas)", &entries);
        bool found = false;
        while (!found) {
            GVariant* entry = g_variant_iter_next_value(entries);
            if (!entry) break;
            gsize n = 0;
            const gchar** parts = g_variant_get_strv(entry, &n);
            found = n == 2 && holds(parts[0], parts[1], port);
            g_free(parts);
            g_variant_unref(entry);
        }
        g_variant_iter_free(entries);
        if (found) return true;
    }
    const Reply r(conn, kFwName, kFwZone, "getServices", g_variant_new("(s)", zone.c_str()), "(as)");
    GVariantIter* services = nullptr;
    g_variant_get(r.value, "(as)", &services);
    bool found = false;
    const gchar* service = nullptr;
    try {
        while (!found && g_variant_iter_next(services, "&s", &service)) found = service_holds(conn, service, port);
    } catch (...) {
        g_variant_iter_free(services);
        throw;
    }
    g_variant_iter_free(services);
    return found;
}

}  // namespace ovik::platform
