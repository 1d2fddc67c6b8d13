#include "sync/direct/firewall.hpp"

#include <cstdint>

#include "core/error.hpp"
#include "platform/elevated_run.hpp"
#include "platform/firewalld.hpp"

namespace ovik::sync {
namespace {

// What the elevated script exits with when firewalld, asked as root, does not hold the port.
constexpr int kNotOpenExit = 3;

// Both configurations in one root shell, so one prompt, then firewalld's own answer for each
// (firewall-cmd's --query-port exits 1 for "no"). firewall-cmd's path, the zone and the port
// reach it as arguments, never as part of the script.
std::string open_script() {
    return "\"$1\" --zone=\"$2\" --add-port=\"$3\" && \"$1\" --permanent --zone=\"$2\" --add-port=\"$3\" || exit; "
           "\"$1\" --zone=\"$2\" --query-port=\"$3\" && \"$1\" --permanent --zone=\"$2\" --query-port=\"$3\"; "
           "r=$?; [ \"$r\" = 1 ] && exit " +
           std::to_string(kNotOpenExit) + "; exit \"$r\"";
}

std::optional<std::uint16_t> stored_port(DeviceFiles& files, const std::filesystem::path& app_data) {
    const auto port = device_file_get(files, app_data, "udp_port");
    const bool whole = port.is_number_unsigned() || port.is_number_integer();
    if (!whole || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port.get<std::int64_t>());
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
        if (value.is_string()) return value.get<std::string>();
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
    const std::string zone = platform::firewalld_zone(platform::default_route_interface());
    const std::string sh = platform::required_system_program("sh");
    try {
        platform::run_elevated(sh, {"-c", open_script(), "sh", firewall_cmd.string(), zone, std::to_string(*port) + "/udp"},
                               std::move(stop));
    } catch (const platform::ElevationCancelled&) {
        firewall_answer_record(files, app_data, "declined");
        return "declined";
    } catch (const platform::ElevatedProgramFailed& e) {
        if (e.code() == kNotOpenExit) throw Error(kRuleNotAddedText);
        throw;
    }
    firewall_answer_record(files, app_data, "allowed");
    return "allowed";
}

}  // namespace ovik::sync
