/*
 * Runs the commands that act on this device's membership: reading the roster, removing a device,
 * polling the mailboxes, turning sync off, and the firewall answer. Mailbox work builds a
 * ControlCtx from the device's identity and runs with state.sync_lock over the opened transports.
 * A poll that finds the device has joined goes on to record the library's history and wake the
 * worker, while turning off tells the group first and clears the local settings last.
 */
#include "sync/commands/device_commands.hpp"


#include "db/data_root.hpp"
#include "platform/paths.hpp"
#include "sync/commands/lobby_commands.hpp"
#include "sync/commands/status.hpp"
#include "sync/devices_step/devices_step.hpp"
#include "sync/direct/firewall.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/mailboxes/transports.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/notes/notes_off.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/state/process_state.hpp"

namespace ovik::sync {
namespace {

ControlCtx control_ctx(SyncState& state, vault::Vault& vault, db::Db& db, const DeviceIdentity& identity) {
    return ControlCtx{vault, db, state.devices, identity, vault_scope_read(), core::system_clock()};
}

nlohmann::ordered_json sync_roster(vault::Vault& vault, db::Db& db) {
    sync_gate_check(vault, db);
    // roster_load can also return members marked removed, which the lobby code skips; here they
    // are passed on unfiltered.
    return members_json(roster_load(vault, db));
}

void sync_remove_device(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string device) {
    const auto identity = sync_context_get(state, root);
    with_transports(state.sync_lock, vault, db, sync_transports_open(state), [&](const TransportList& list) {
        auto ctx = control_ctx(state, vault, db, identity);
        sync_remove_device_work(ctx, list, device);
    });
}

nlohmann::ordered_json sync_poll(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    const auto identity = sync_context_get(state, root);
    const Poll poll = with_transports(state.sync_lock, vault, db, sync_transports_open(state), [&](const TransportList& list) {
        auto ctx = control_ctx(state, vault, db, identity);
        return sync_poll_work(ctx, state.pairing, list);
    });
    // This runs after with_transports has returned, on the result it handed back. The history is
    // written before the wake, so the worker starts with the first changes already recorded.
    if (poll.joined) {
        // This device just entered a group: what the library holds becomes its first changes.
        library_history_start(locks.of(root.get()), db, vault, identity.id);
        state.worker_wake.run();
    }
    return poll_json(poll);
}

// The order matters: the group is told while its keys are still there, and the settings are
// cleared last. An identity that cannot be read stops the command before anything is turned off,
// but a failure to tell the others does not: told stays false and the local steps still run.
bool sync_disable(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session, SyncState& state,
                  vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    const auto identity = sync_context_get(state, root);
    bool told = false;
    try {
        // The retire callback below holds this context by reference, so the context has to live
        // until sync_off_tell returns.
        auto ctx = control_ctx(state, vault, db, identity);
        // This device's change note and generations come off each transport first.
        const NoteRetire retire = [&ctx](const NamedTransport& t, const SyncGroupKeys& keys) {
            sync_off_take_down(RecordPoster{ctx.vault, keys, ctx.files, ctx.identity, *t.transport}, ctx.db, t.name);
        };
        told = sync_off_tell(ctx, state.sync_lock, sync_transports_open(state), retire);
    } catch (const std::exception&) {
        // Not told: the other devices list this one until it is removed there.
    }
    lobby_leave(account::AccountCtx{rt, http, vault, db, session, core::endpoints().account});
    state.sync_off.run();
    sync_group_settings_clear(db);
    return told;
}

nlohmann::ordered_json sync_firewall_status(SyncState& state) {
    const auto app_data = platform::app_data_dir();
    // The answer combines two separate reads, whether the rule is present and what state was
    // recorded, both for the same app data folder.
    return firewall_status(firewall_rule_present(state.devices, app_data), firewall_state_read(state.devices, app_data));
}

std::string sync_firewall_allow(core::Runtime& rt, SyncState& state) {
    return firewall_allow(state.devices, platform::app_data_dir(), kFirewallRecordsFolder, rt.stop_token());
}

void sync_firewall_not_now(SyncState& state) { firewall_answer_record(state.devices, platform::app_data_dir(), "not_now"); }

}  // namespace

void register_device_commands(ipc::CommandTable& t) {
    t.async("sync_poll", sync_poll);
    t.async("sync_roster", sync_roster);
    t.async("sync_remove_device", sync_remove_device, {"device"});
    t.async("sync_disable", sync_disable);
    t.async("sync_firewall_status", sync_firewall_status);
    t.async("sync_firewall_allow", sync_firewall_allow);
    t.async("sync_firewall_not_now", sync_firewall_not_now);
}

}  // namespace ovik::sync
