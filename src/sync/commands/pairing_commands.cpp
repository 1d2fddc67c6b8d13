/*
 * Pairs devices, either by a code shown on one and entered on the other, or by a join request that
 * a member approves or denies. The steps that exchange records go through mailbox_body, which
 * reads the identity, builds the control context and runs the step over the opened transports.
 * Starting a pairing needs no transport, only a sync key. Accepting is the step that ends with the
 * local library recorded as this device's first history.
 */
#include "sync/commands/pairing_commands.hpp"

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "sync/commands/status.hpp"
#include "sync/control/grants.hpp"
#include "sync/control/join_requests.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/membership.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/mailboxes/transports.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/state/process_state.hpp"
#include "sync/transport/folder_setting.hpp"

namespace ovik::sync {
namespace {

using OrderedJson = nlohmann::ordered_json;

ControlCtx pairing_ctx(SyncState& state, vault::Vault& vault, db::Db& db, const DeviceIdentity& identity) {
    return ControlCtx{vault, db, state.devices, identity, vault_scope_read(), core::system_clock()};
}

// The identity first, then the step under sync_lock over this device's transports.
template <class Step>
auto mailbox_body(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, Step&& step) {
    // The identity is read before the transports are opened, so a device without one fails early.
    // It is a local that outlives the context and the step. The step's result is passed back,
    // which lets one helper serve steps that return a code and steps that return nothing.
    const DeviceIdentity identity = sync_context_get(state, root);
    ControlCtx ctx = pairing_ctx(state, vault, db, identity);
    return with_transports(state.sync_lock, vault, db, sync_transports_open(state),
                           [&](const TransportList& list) { return step(ctx, list); });
}

void sync_folder_set_cmd(vault::Vault& vault, db::Db& db, std::optional<std::string> path) {
    sync_folder_set(vault, db, path);
}

OrderedJson sync_pair_start(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    {
        // The key is loaded just to learn that it exists, and is wiped at once. Without one, the
        // command stops with kSyncNotOnText before the identity is read or a pairing begins.
        auto key = sync_key_load(vault, db);
        if (!key) throw Error(kSyncNotOnText);
        core::wipe(*key);
    }
    const DeviceIdentity identity = sync_context_get(state, root);
    ControlCtx ctx = pairing_ctx(state, vault, db, identity);
    const SyncPairing pairing = pair_start(ctx, state.pairing);
    // The group_code field is present either way, and is null when the pairing has no code.
    return {{"payload", pairing.payload}, {"group_code", pairing.group_code ? OrderedJson(*pairing.group_code) : OrderedJson(nullptr)}};
}

void sync_pair_join(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string payload,
                    std::string name) {
    mailbox_body(state, vault, db, root, [&](ControlCtx& ctx, const TransportList& list) {
        pair_code_join(ctx, state.pairing, name, payload, list);
    });
}

OrderedJson sync_join_request(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string name) {
    // The step returns the code by value, so it stays valid after the transports and the context
    // are gone.
    const std::string code = mailbox_body(state, vault, db, root, [&](ControlCtx& ctx, const TransportList& list) {
        return join_request_work(ctx, list, name);
    });
    return {{"code", code}};
}

void sync_join_approve(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string device) {
    mailbox_body(state, vault, db, root, [&](ControlCtx& ctx, const TransportList& list) {
        sync_join_approve_work(ctx, state.pairing, list, device);
    });
}

void sync_join_deny(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::string device) {
    mailbox_body(state, vault, db, root, [&](ControlCtx& ctx, const TransportList& list) {
        sync_join_deny_work(ctx, state.pairing, list, device);
    });
}

void sync_join_accept(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                      std::string from) {
    mailbox_body(state, vault, db, root, [&](ControlCtx& ctx, const TransportList& list) {
        sync_join_accept_work(ctx, state.pairing, list, from);
    });
    // The library joins the group's history: every local item recorded under this device.
    const DeviceIdentity identity = sync_context_get(state, root);
    // Reached only if the accept did not throw, and run after the mailbox step has returned. The
    // identity is read again because the one in mailbox_body is local to it. As in sync_poll, the
    // history is written before the worker is woken, so the two places should be kept in step.
    library_history_start(locks.of(root.get()), db, vault, identity.id);
    state.worker_wake.run();
}

}  // namespace

void register_pairing_commands(ipc::CommandTable& t) {
    // An absent path reaches the body as an empty optional, which sync_folder_set receives
    // unchanged.
    t.async("sync_folder_set", sync_folder_set_cmd, {"path?"});
    t.async("sync_pair_start", sync_pair_start);
    t.async("sync_pair_join", sync_pair_join, {"payload", "name"});
    t.async("sync_join_request", sync_join_request, {"name"});
    t.async("sync_join_approve", sync_join_approve, {"device"});
    t.async("sync_join_deny", sync_join_deny, {"device"});
    t.async("sync_join_accept", sync_join_accept, {"from"});
}

}  // namespace ovik::sync
