#include "platform/polkit_check.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "platform/system_bus.hpp"

namespace ovik::platform {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";

}  // namespace

std::optional<std::uint64_t> process_start_time_in(std::string_view stat) {
    // The command name in parentheses may hold blanks and parentheses: the fields after it
    // start past its last ')', with the state as field 3.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3;; ++field) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
        if (field == 22) {
            std::uint64_t ticks = 0;
            const auto r = std::from_chars(word.data(), word.data() + word.size(), ticks);
            if (r.ec != std::errc() || r.ptr != word.data() + word.size()) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(word.size());
    }
}

bool polkit_holds(const std::string& action, int timeout_ms) {
    std::ifstream in("/proc/self/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto start_time = process_start_time_in(stat);
    if (!start_time) return false;
    const SystemBus bus;
    if (!bus.open()) return false;
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(::getpid())));
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(*start_time));
    g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(::getuid())));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    // Flags 0: no user interaction.
    GVariant* args = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(), &details, 0u, "");
    try {
        const BusReply r(bus.conn(),
                         {kPolkitName, "/org/freedesktop/PolicyKit1/Authority",
                          "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization"},
                         args, "((bba{ss}))", timeout_ms, "polkit");
        gboolean authorized = FALSE, challenge = FALSE;
        g_variant_get(r.value(), "((bb@a{ss}))", &authorized, &challenge, nullptr);
        return authorized;
    } catch (const Error&) {
        return false;
    }
}

bool polkit_answers(int timeout_ms) { return system_bus_name_owned(kPolkitName, timeout_ms); }

}  // namespace ovik::platform
