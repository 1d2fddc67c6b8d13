#include "sync/direct/firewall.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "platform/elevated_run.hpp"
#include "platform/firewalld.hpp"

namespace ovik::sync {
namespace {

// What the elevated script exits with when firewalld, asked as root, does not hold the port,
// and when firewall-cmd could not run (the shell's 126 and 127, which firewall-cmd uses for
// INVALID_AUDIT_TYPE and INVALID_MARK too, are pkexec's: a dismissed prompt, a refusal). Its
// other codes are firewall-cmd's, which uses none of 3 to 10.
constexpr int kNotOpenExit = 3;
constexpr int kNotRunExit = 4;
// firewall-cmd's code for a zone that no longer exists: nothing is left to remove there.
constexpr int kInvalidZoneExit = 112;

// As root, in one shell (one prompt): the port recorded as opened before ($4, in zone $5)
// removed from both configurations, then the port ($3) opened in both of zone $2 and checked
// with firewalld itself (firewall-cmd's --query-port exits 1 for "no"). firewall-cmd's path,
// the zones and the ports reach it as arguments, never as part of the script.
std::string open_script() {
    return "f=$1\n"
           "fw() { \"$f\" \"$@\"; r=$?; case $r in 126|127) exit " + std::to_string(kNotRunExit) + ";; esac; return $r; }\n"
           "gone() { fw \"$@\"; r=$?; [ $r = 0 ] || [ $r = " + std::to_string(kInvalidZoneExit) + " ] || exit $r; }\n"
           "if [ -n \"$4\" ]; then\n"
           "  gone --zone=\"$5\" --remove-port=\"$4\"\n"
           "  gone --permanent --zone=\"$5\" --remove-port=\"$4\"\n"
           "fi\n"
           "fw --zone=\"$2\" --add-port=\"$3\" && fw --permanent --zone=\"$2\" --add-port=\"$3\" || exit\n"
           "fw --zone=\"$2\" --query-port=\"$3\" && fw --permanent --zone=\"$2\" --query-port=\"$3\"\n"
           "r=$?; [ $r = 1 ] && exit " + std::to_string(kNotOpenExit) + "; exit $r\n";
}

std::optional<std::uint16_t> port_of(const nlohmann::json& port) {
    const bool whole = port.is_number_unsigned() || port.is_number_integer();
    if (!whole || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port.get<std::int64_t>());
}

std::optional<std::uint16_t> stored_port(DeviceFiles& files, const std::filesystem::path& app_data) {
    return port_of(device_file_get(files, app_data, "udp_port"));
}

// The rule an allow opened: a port and the zone it was opened in.
struct OpenedRule {
    std::string zone;
    std::uint16_t port = 0;
};

// firewalld's zone names: letters, digits, "_", "-" and "/".
bool zone_name(const std::string& zone) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/';
    };
    return !zone.empty() && zone.size() <= 64 && std::all_of(zone.begin(), zone.end(), allowed);
}

// kFirewallRuleKey as written by firewall_allow; none when absent or not of that form.
std::optional<OpenedRule> opened_rule(DeviceFiles& files, const std::filesystem::path& app_data) {
    const auto rule = device_file_get(files, app_data, kFirewallRuleKey);
    if (!rule.is_object() || !rule.contains("zone") || !rule.at("zone").is_string() || !rule.contains("port"))
        return std::nullopt;
    const auto port = port_of(rule.at("port"));
    const auto zone = rule.at("zone").get<std::string>();
    if (!port || !zone_name(zone)) return std::nullopt;
    return OpenedRule{zone, *port};
}

bool port_open(std::uint16_t port) {
    try {
        return platform::firewalld_udp_rule(platform::default_route_interface(), port) == platform::UdpRule::open;
    } catch (const std::exception&) {
        return false;  // a test that fails finds no rule
    }
}

}  // namespace

bool firewall_rule_present(DeviceFiles& files, const std::filesystem::path& app_data) {
    if (!platform::firewalld_answers()) return true;
    std::optional<std::uint16_t> port;
    try {
        port = stored_port(files, app_data);
    } catch (const std::exception&) {
        return false;  // an unreadable device file: no port to find
    }
    return port && port_open(*port);
}

std::optional<std::string> firewall_state_read(DeviceFiles& files, const std::filesystem::path& app_data) {
    try {
        const auto value = device_file_get(files, app_data, "firewall");
        if (!value.is_string()) return std::nullopt;
        const auto answer = value.get<std::string>();
        if (answer != "allowed") return answer;
        // The port it opened may no longer be the one direct sync listens on.
        const auto rule = opened_rule(files, app_data);
        const auto port = stored_port(files, app_data);
        if (rule && port && rule->port == *port) return answer;
    } catch (const std::exception&) {
        // An unreadable device file reads as no answer.
    }
    return std::nullopt;
}

nlohmann::ordered_json firewall_status(bool rule_present, const std::optional<std::string>& choice) {
    const bool offer = !rule_present && choice != "allowed";
    return {{"offer", offer}, {"choice", choice ? nlohmann::ordered_json(*choice) : nlohmann::ordered_json(nullptr)}};
}

void firewall_answer_record(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& answer) {
    device_file_set(files, app_data, "firewall", answer);
}

void firewall_start_question(std::atomic<bool>& asked, DeviceFiles& files, const std::filesystem::path& app_data,
                             const std::function<void(std::string_view)>& emit) {
    if (asked.exchange(true)) return;
    if (firewall_rule_present(files, app_data) || firewall_state_read(files, app_data)) return;
    if (!emit) return;
    try {
        emit(kFirewallEvent);
    } catch (const std::exception&) {
        // The page may be gone.
    }
}

std::string firewall_allow(DeviceFiles& files, const std::filesystem::path& app_data, std::stop_token stop) {
    const auto port = stored_port(files, app_data);
    if (!port) throw Error(kDirectNotStartedText);
    if (!platform::firewalld_answers()) throw Error(kNoFirewalldText);
    const auto firewall_cmd = platform::system_program("firewall-cmd");
    if (!firewall_cmd.is_absolute()) throw Error(kNoFirewallCmdText);
    std::string zone;
    try {
        zone = platform::firewalld_zone(platform::default_route_interface());
    } catch (const platform::FirewalldRefused&) {
        // Without polkit on the bus firewalld tells nobody but root even the zone, and pkexec
        // could not ask either.
        throw Error(platform::kElevationRefusedText);
    }
    const std::string sh = platform::required_system_program("sh");
    const auto udp = [](std::uint16_t p) { return std::to_string(p) + "/udp"; };
    std::vector<std::string> args{"-c", open_script(), "sh", firewall_cmd.string(), zone, udp(*port)};
    // At most one rule: the one opened before goes in the same step.
    if (const auto before = opened_rule(files, app_data); before && (before->zone != zone || before->port != *port))
        args.insert(args.end(), {udp(before->port), before->zone});
    try {
        platform::run_elevated(sh, args, std::move(stop));
    } catch (const platform::ElevationCancelled&) {
        firewall_answer_record(files, app_data, "declined");
        return "declined";
    } catch (const platform::ElevatedProgramFailed& e) {
        if (e.code() == kNotOpenExit) throw Error(kRuleNotAddedText);
        throw;
    }
    device_file_set(files, app_data, kFirewallRuleKey, {{"zone", zone}, {"port", *port}});
    firewall_answer_record(files, app_data, "allowed");
    return "allowed";
}

}  // namespace ovik::sync
