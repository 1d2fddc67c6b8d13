#pragma once
// The direct-sync firewall rule on firewalld: the UDP port of `udp_port` open in the zone that
// judges inbound traffic (platform/firewalld.hpp). Where no firewalld answers, the rule counts
// as present: the other firewalls (ufw, hand-written nftables) cannot be read without root.
// Where firewalld's configuration may not be read without an administrator's password, the
// rule is unknown, and asked for as a missing one. The port is opened, and then checked, by one
// elevated run (one prompt) of firewall-cmd, for the running and the permanent configuration,
// which removes the port it opened before: at most one rule is ours. What root opened, root
// alone records (a file for each account in kFirewallRecordsFolder): sync-device.json is the
// user's to change, so nothing in it ever names a port root removes. The user's answer lives
// under `firewall` in sync-device.json, the rule opened (its zone and port, what the status
// speaks of) under kFirewallRuleKey.
//
// Every call here blocks on D-Bus or the prompt: call it on the blocking pool.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/devices/device_file.hpp"

namespace ovik::sync {

inline constexpr const char* kDirectNotStartedText = "Direct sync has not started on this device yet.";
inline constexpr const char* kRuleNotAddedText = "firewalld did not open the port.";
inline constexpr const char* kNoFirewalldText = "firewalld is not running, so the port cannot be opened now.";
inline constexpr const char* kNoFirewallCmdText = "Couldn't find firewall-cmd, firewalld's command line.";
inline constexpr const char* kNoPolkitText =
    "polkit, the system's authorization service, is not running, so the port cannot be opened.";
inline constexpr const char* kFirewallEvent = "sync://firewall";
inline constexpr const char* kFirewallRuleKey = "firewall_rule";  // {"zone": text, "port": integer}
// Where root keeps the port it opened for each account.
inline constexpr const char* kFirewallRecordsFolder = "/var/lib/qel-vevu/firewall";

// True without a firewalld; else whether the stored port is open (false when the port is not
// stored or not valid, when the rule is unknown, or the test fails).
bool firewall_rule_present(DeviceFiles& files, const std::filesystem::path& app_data);

// The recorded answer for the current `udp_port`; none when absent, not text, or the file
// cannot be read, and none for an "allowed" whose rule opened another port (or is not
// recorded): it does not let this one in.
std::optional<std::string> firewall_state_read(DeviceFiles& files, const std::filesystem::path& app_data);

// The status reply {offer, choice} for a rule's presence and the recorded answer.
nlohmann::ordered_json firewall_status(bool rule_present, const std::optional<std::string>& choice);

// Replaces the recorded answer; the device file's failure is thrown.
void firewall_answer_record(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& answer);

// The first call of a run (`asked` exchanged from false) raises kFirewallEvent through `emit`
// when the rule is absent and no answer is recorded; every later call does nothing. A failure
// to raise it is dropped.
void firewall_start_question(std::atomic<bool>& asked, DeviceFiles& files, const std::filesystem::path& app_data,
                             const std::function<void(std::string_view)>& emit);

// kDirectNotStartedText unless `udp_port` is a whole number from 1 to 65535; kNoFirewalldText
// while no firewalld owns its name (it may be restarting: "allowed" is recorded only for a port
// opened or found); kNoFirewallCmdText without firewall-cmd in the system's folders;
// kNoPolkitText without polkit on the bus; the runner's refusal (platform::kElevationRefusedText)
// when firewalld refuses to name the zone. Else runs firewall-cmd elevated, which removes the
// port root's record in `root_records` says it opened before (when it is another), opens the
// port, records what it opened and then asks firewalld, as root, whether both configurations
// hold it: "allowed" when they do (the rule recorded too), "declined" when the prompt was
// dismissed (each recorded), kRuleNotAddedText when either does not; the runner's other
// failures pass through ("{sh} exited with code 4" when firewall-cmd could not run), recording
// nothing.
std::string firewall_allow(DeviceFiles& files, const std::filesystem::path& app_data,
                           const std::filesystem::path& root_records, std::stop_token stop = {});

}  // namespace ovik::sync
