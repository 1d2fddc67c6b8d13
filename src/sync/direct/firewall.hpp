#pragma once
// The direct-sync firewall answers. Linux has no per-program firewall rule, so the rule counts
// as present: the status never offers it, and allowing only checks that direct sync has a port
// and records the answer. The answer lives under `firewall` in sync-device.json.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/devices/device_file.hpp"

namespace ovik::sync {

inline constexpr const char* kDirectNotStartedText = "Direct sync has not started on this device yet.";

// Always true here: there is no rule to add.
bool firewall_rule_present();

// The recorded answer; none when absent, not text, or the file cannot be read.
std::optional<std::string> firewall_state_read(DeviceFiles& files, const std::filesystem::path& app_data);

// The status reply {offer, choice} for a rule's presence and the recorded answer.
nlohmann::ordered_json firewall_status(bool rule_present, const std::optional<std::string>& choice);

// Replaces the recorded answer; the device file's failure is thrown.
void firewall_answer_record(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& answer);

// kDirectNotStartedText unless `udp_port` is a whole number from 0 to 65535; then records and
// answers "allowed".
std::string firewall_allow(DeviceFiles& files, const std::filesystem::path& app_data);

}  // namespace ovik::sync
