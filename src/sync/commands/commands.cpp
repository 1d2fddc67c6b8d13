/*
 * Connects page command names to thin bodies that gather the managed states and hand the work to
 * the apply, vault, status and takeover modules. Bodies that restore items, handle conflicts or
 * switch a vault build a Library, whose ctx joins the acting device's id with the lock of the open
 * data folder. Restoring and resolving then pass the changed pairs to changed_here, so news of a
 * change follows the finished write. The takeover bodies all start from takeover_place, so they
 * agree on where a takeover is kept.
 */
#include "sync/commands/commands.hpp"

#include "db/data_root.hpp"
#include "ipc/event_sink.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync/commands/device_commands.hpp"
#include "sync/direct/direct_status.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/commands/lobby_commands.hpp"
#include "sync/commands/pairing_commands.hpp"
#include "sync/commands/status.hpp"
#include "sync/state/process_state.hpp"
#include "sync/round/round_commands.hpp"
#include "sync/takeover/takeover.hpp"
#include "sync/apply/trash.hpp"
#include "sync/vaults/vaults.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::sync {
namespace {

using Json = nlohmann::ordered_json;


// The states a body that writes the library needs, gathered once.
struct Library {
    SyncState& state;
    VaultSyncLocks& locks;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    media::ImagesDir& images;

    // The folder is read once and serves both as the context's path and as the key for its lock,
    // so the two cannot name different libraries if the root changes in between. The context also
    // carries a pointer to state.pics and must not outlive the state.
    ApplyCtx ctx(std::string device) {
        const auto folder = root.get();
        return ApplyCtx{folder, std::move(device), db, vault, images, locks.of(folder), &state.pics};
    }
};

DeviceNames device_names(vault::Vault& vault, db::Db& db) {
    DeviceNames names;
    try {
        // The roster is loaded in full before the first name goes in, so a failed load gives an
        // empty result and the conflict commands go on without names.
        for (const auto& m : roster_load(vault, db)) names.emplace(m.device, m.name);
    } catch (const std::exception&) {
        // An unreadable roster only loses the names.
    }
    return names;
}

Json sync_status(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, std::optional<std::string> ovik_vault) {
    return sync_status_read(state, vault, db, root, ovik_vault);
}

Json sync_enable(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                 std::string name) {
    return sync_enable_run(state, locks, vault, db, root, name);
}

Json sync_trash(vault::Vault& vault, db::Db& db) {
    // The gate returns nothing that is used here, so it can refuse only by throwing, and the list
    // is then not read.
    sync_gate_check(vault, db);
    return sync_trash_list(db);
}

// The page shows how many entries went.
std::int64_t sync_trash_empty(vault::Vault& vault, db::Db& db) {
    sync_gate_check(vault, db);
    return sync_trash_clear(db);
}

// The identity is needed because its id becomes the context's device, under which the restored
// item is recorded. If the put-back throws, changed_here is not reached and nothing is announced.
void sync_trash_restore(SyncState& state, VaultSyncLocks& locks, library::BackupJob& job, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                        media::ImagesDir& images, ipc::EventSink& events, std::int64_t n) {
    const auto identity = sync_context_get(state, root);
    sync_gate_check(vault, db);
    Library lib{state, locks, vault, db, root, images};
    const auto changed = sync_trash_put_back(lib.ctx(identity.id), job, n);
    changed_here(state.live_channels, db, changed, &events);
}

Json sync_conflicts(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                    media::ImagesDir& images) {
    sync_gate_check(vault, db);
    Library lib{state, locks, vault, db, root, images};
    // No identity is read for a listing: the context's device is left empty, so code reached from
    // here cannot rely on it.
    return sync_conflicts_list(lib.ctx({}), device_names(vault, db));
}

std::int64_t sync_conflict_resolve(SyncState& state, VaultSyncLocks& locks, library::BackupJob& job, vault::Vault& vault, db::Db& db,
                                   db::DataRoot& root, media::ImagesDir& images, ipc::EventSink& events,
                                   std::optional<std::string> id, std::string choice) {
    const auto identity = sync_context_get(state, root);
    sync_gate_check(vault, db);
    Library lib{state, locks, vault, db, root, images};
    Changed changed;
    // The call fills changed and returns what is left. That number is held until the change is
    // announced, then goes to the page. An absent id is passed on as absent.
    const auto left = sync_conflicts_resolve(lib.ctx(identity.id), job, device_names(vault, db), id, choice, changed);
    changed_here(state.live_channels, db, changed, &events);
    return left;
}

// The gate is asked here, not in the list's body, which the other vault commands answer with
// after passing it themselves.
Json sync_vaults(vault::Vault& vault, db::Db& db) {
    sync_gate_check(vault, db);
    return sync_vaults_read(vault, db);
}

Json sync_vault_set(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, db::DataRoot& root, media::ImagesDir& images,
                    vault::VaultRegistry& registry, std::string id, bool on) {
    sync_gate_check(vault, db);
    const auto identity = sync_context_get(state, root);
    Library lib{state, locks, vault, db, root, images};
    // Unlike a restore, no changed_here call follows: the switch is given the live channels
    // itself.
    return sync_vault_switch(lib.ctx(identity.id), registry, state.live_channels, id, on);
}

// Registered as sync_vault_place; the suffix keeps this body apart from the function it calls.
Json sync_vault_place_cmd(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::string vault_uuid,
                          std::string id) {
    sync_gate_check(vault, db);
    return sync_vault_place(vault, db, registry, vault_uuid, id);
}

void sync_takeover_begin(db::Db& db, library::VaultHooks& hooks, platform::CredentialStore& store, Journal journal) {
    takeover_begin(takeover_place(), db, hooks, store, std::move(journal));
}

void sync_takeover_commit(db::Db& db, library::VaultHooks& hooks, SyncState& state, account::LobbyJoinState& join) {
    // The login's library changes under direct sync and the relay room: both stop, as when sync
    // is turned off, and the next round starts them for the new library.
    takeover_commit(takeover_place(), db, hooks, state.devices, join, [&state] { state.sync_off.run(); });
}

nlohmann::ordered_json sync_direct_status(SyncState& state) { return sync_direct_status_build(state.direct); }

bool sync_takeover_rollback(vault::Vault& vault, db::Db& db, platform::CredentialStore& store, account::LobbyJoinState& join) {
    return takeover_rollback(takeover_place(), vault, db, store, join);
}

// Takes neither the vault nor the database, unlike rollback: it gets just the takeover place, the
// device state and the credential store.
std::string sync_takeover_recover(SyncState& state, platform::CredentialStore& store) {
    return takeover_recover(takeover_place(), state.devices, store);
}

}  // namespace

// Each list names the page's arguments for the last parameters of a body, in the same order; the
// parameters before them are managed states. For sync_conflict_resolve, "id?" fills the optional
// id and "choice" the string after it. A "?" goes with a std::optional parameter, so a signature
// and its list must change together.
void register_commands(ipc::CommandTable& t) {
    t.async("sync_status", sync_status, {"ovikVault?"});
    t.async("sync_enable", sync_enable, {"name"});
    t.async("sync_trash", sync_trash);
    t.async("sync_trash_empty", sync_trash_empty);
    t.async("sync_trash_restore", sync_trash_restore, {"n"});
    t.async("sync_conflicts", sync_conflicts);
    t.async("sync_conflict_resolve", sync_conflict_resolve, {"id?", "choice"});
    t.async("sync_vaults", sync_vaults);
    t.async("sync_vault_set", sync_vault_set, {"id", "on"});
    t.async("sync_vault_place", sync_vault_place_cmd, {"vaultUuid", "id"});
    register_device_commands(t);
    register_pairing_commands(t);
    register_round_commands(t);
    register_lobby_commands(t);
    t.async("sync_direct_status", sync_direct_status);
    t.async("sync_takeover_begin", sync_takeover_begin, {"journal"});
    t.async("sync_takeover_commit", sync_takeover_commit);
    t.async("sync_takeover_rollback", sync_takeover_rollback);
    t.async("sync_takeover_recover", sync_takeover_recover);
}

}  // namespace ovik::sync
