/*
 * Binds the three firewall commands to the IPC command table as async handlers; they share the
 * sync state's `devices` and the application data folder.
 */
#include "sync/device_commands.hpp"

#include "platform/paths.hpp"
#include "sync/firewall.hpp"
#include "sync/process_state.hpp"

namespace ovik::sync {
namespace {

// Joins two sources: whether the rule is present now, and what was recorded earlier.
nlohmann::ordered_json sync_firewall_status(SyncState& state) {
    return firewall_status(firewall_rule_present(), firewall_state_read(state.devices, platform::app_data_dir()));
}

std::string sync_firewall_allow(SyncState& state) { return firewall_allow(state.devices, platform::app_data_dir()); }

void sync_firewall_not_now(SyncState& state) { firewall_answer_record(state.devices, platform::app_data_dir(), "not_now"); }

}  // namespace

void register_device_commands(ipc::CommandTable& t) {
    t.async("sync_firewall_status", sync_firewall_status);
    t.async("sync_firewall_allow", sync_firewall_allow);
    t.async("sync_firewall_not_now", sync_firewall_not_now);
}

}  // namespace ovik::sync
