#include "sync/direct/firewall.hpp"

#include "core/error.hpp"

namespace ovik::sync {

bool firewall_rule_present() { return true; }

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

std::string firewall_allow(DeviceFiles& files, const std::filesystem::path& app_data) {
    const auto port = device_file_get(files, app_data, "udp_port");
    const bool whole = port.is_number_unsigned() || port.is_number_integer();
    if (!whole || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) throw Error(kDirectNotStartedText);
    firewall_answer_record(files, app_data, "allowed");
    return "allowed";
}

}  // namespace ovik::sync
