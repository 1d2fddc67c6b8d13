#include "sync/direct/firewall.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "platform/elevated_run.hpp"
#include "platform/firewalld.hpp"
#include "platform/polkit_check.hpp"

namespace ovik::sync {
namespace {

// What the elevated script exits with when firewalld, asked as root, does not hold the port,
// and when firewall-cmd could not run (the shell's 126 and 127, which firewall-cmd uses for
// INVALID_AUDIT_TYPE and INVALID_MARK too, are pkexec's: a dismissed prompt, a refusal). Its
// other codes are firewall-cmd's, which uses none of 3 to 10.
constexpr int kNotOpenExit = 3;
constexpr int kNotRunExit = 4;
// And when pkexec named no caller (PKEXEC_UID), whose record it could keep.
constexpr int kNoCallerExit = 5;
// firewall-cmd's code for a zone that no longer exists: nothing is left to remove there.
constexpr int kInvalidZoneExit = 112;
// How long polkit may take to be found on the bus.
constexpr int kPolkitWaitMs = 5000;

// As root, in one shell (one prompt), the port ($3) opened in both configurations of zone $2
// and checked with firewalld itself (firewall-cmd's --query-port exits 1 for "no"). Which port
// this program opened, and in which configuration, root keeps in a record of its own, one for
// each account (pkexec's PKEXEC_UID) in the folder $4, which only root may write: the user's
// processes can change anything the program itself stores. A port that was open already is
// not recorded as opened, so it is never removed; the one the record names goes (from the
// configurations it was opened in) when another takes its place. firewall-cmd's path ($1), the
// zones and the ports reach the shell as arguments, never as part of the script ($5 mkdir, $6 mv).
std::string open_script() {
    return "f=$1 zone=$2 port=$3 records=$4 mkdir=$5 mv=$6\n"
           "case ${PKEXEC_UID-} in ''|*[!0-9]*) exit " + std::to_string(kNoCallerExit) + " ;; esac\n"
           "record=$records/$PKEXEC_UID\n"
           "fw() { \"$f\" \"$@\"; r=$?; case $r in 126|127) exit " + std::to_string(kNotRunExit) + ";; esac; return $r; }\n"
           "gone() { fw \"$@\"; r=$?; [ $r = 0 ] || [ $r = " + std::to_string(kInvalidZoneExit) + " ] || exit $r; }\n"
           "closed() { fw \"$@\" >/dev/null; r=$?; [ $r -le 1 ] || exit $r; [ $r = 1 ]; }\n"
           "\"$mkdir\" -p -m 0755 -- \"$records\" || exit\n"
           "old_zone= old_port= rt= pm=\n"
           "[ -f \"$record\" ] && [ ! -L \"$record\" ] && read -r old_zone old_port rt pm < \"$record\"\n"
           "if [ -n \"$old_port\" ] && [ \"$old_zone $old_port\" != \"$zone $port\" ]; then\n"
           "  [ \"$rt\" != yes ] || gone --zone=\"$old_zone\" --remove-port=\"$old_port\"\n"
           "  [ \"$pm\" != yes ] || gone --permanent --zone=\"$old_zone\" --remove-port=\"$old_port\"\n"
           "  : > \"$record\" || exit\n"
           "  rt= pm=\n"
           "fi\n"
           "! closed --zone=\"$zone\" --query-port=\"$port\" || rt=yes\n"
           "! closed --permanent --zone=\"$zone\" --query-port=\"$port\" || pm=yes\n"
           "fw --zone=\"$zone\" --add-port=\"$port\" && fw --permanent --zone=\"$zone\" --add-port=\"$port\" || exit\n"
           "printf '%s %s %s %s\\n' \"$zone\" \"$port\" \"${rt:-no}\" \"${pm:-no}\" > \"$record.new\" &&\n"
           "  \"$mv\" -f -- \"$record.new\" \"$record\" || exit\n"
           "fw --zone=\"$zone\" --query-port=\"$port\" && fw --permanent --zone=\"$zone\" --query-port=\"$port\"\n"
           "r=$?; [ $r = 1 ] && exit " + std::to_string(kNotOpenExit) + "; exit $r\n";
}

// A port direct sync may listen on: 0 names none (the system's choice of any).
std::optional<std::uint16_t> port_of(const nlohmann::json& port) {
    const bool whole = port.is_number_unsigned() || port.is_number_integer();
    if (!whole || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) return std::nullopt;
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

std::string firewall_allow(DeviceFiles& files, const std::filesystem::path& app_data,
                           const std::filesystem::path& root_records, std::stop_token stop) {
    const auto port = stored_port(files, app_data);
    if (!port) throw Error(kDirectNotStartedText);
    if (!platform::firewalld_answers()) throw Error(kNoFirewalldText);
    const auto firewall_cmd = platform::system_program("firewall-cmd");
    if (!firewall_cmd.is_absolute()) throw Error(kNoFirewallCmdText);
    // Without polkit firewalld tells nobody but root even the zone, and pkexec cannot ask.
    if (!platform::polkit_answers(kPolkitWaitMs)) throw Error(kNoPolkitText);
    std::string zone;
    try {
        zone = platform::firewalld_zone(platform::default_route_interface());
    } catch (const platform::FirewalldRefused&) {
        throw Error(platform::kElevationRefusedText);
    }
    const std::string sh = platform::required_system_program("sh");
    const std::vector<std::string> args{"-c",
                                        open_script(),
                                        "sh",
                                        firewall_cmd.string(),
                                        zone,
                                        std::to_string(*port) + "/udp",
                                        root_records.string(),
                                        platform::required_system_program("mkdir"),
                                        platform::required_system_program("mv")};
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
