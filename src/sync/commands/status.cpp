/*
 * Reports where sync stands as one JSON record and turns sync on. Enabling settles the device name
 * and identity, opens the sync folder's mailbox when that works, and runs the stale rule and the
 * group work under `sync_lock`. With the lock released it starts the history scan, wakes the
 * worker and answers with the same status record.
 */
#include "sync/commands/status.hpp"

#include "account/ovik_delete.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "platform/paths.hpp"
#include "storage/settings_store.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/transport/folder_setting.hpp"

namespace ovik::sync {
namespace {

// Text of nothing but Unicode spaces counts as blank: "   " as a device name gives the computer's
// name, and as a folder setting it is reported as null.
bool blank(const std::string& s) { return core::trim_unicode_space(core::utf8_lossy(s)).empty(); }

// The key is loaded just to learn that there is one; the copy is wiped when the guard leaves
// scope.
bool group_key_present(vault::Vault& vault, db::Db& db) {
    auto key = sync_key_load(vault, db);
    if (!key) return false;
    KeyWipe wipe(*key);
    return true;
}

}  // namespace

nlohmann::ordered_json sync_status_read(SyncState& state, vault::Vault& vault, db::Db& db, const db::DataRoot& root,
                                        const std::optional<std::string>& vault_name) {
    std::int64_t items = 0;
    bool pending = false;
    {
        // The guard ends with this block, so the connection is not held during the calls below,
        // which get `db` themselves.
        auto conn = db.lock();
        items = conn->prepare("SELECT COUNT(*) FROM sync_items WHERE deleted=0").query_row().get_int64(0);
        // The row's presence is the whole answer; its value is not read.
        pending = conn->prepare("SELECT 1 FROM sync_state WHERE key='pending_event'").step();
    }
    const bool enabled = group_key_present(vault, db);
    const auto identity = sync_context_get(state, root);
    const bool blocked = sync_gate(vault, db) == Gate::Blocked;
    const bool stale = sync_stale_mark(vault, db);
    const auto denial = join_denial_get(db);
    // Without a name no check is made and the answer is false, as in the status sync_enable_run
    // returns.
    const bool migrating = vault_name && account::recovery_blob_local_check(platform::app_data_dir(), *vault_name);
    const auto folder = storage::settings_read(db, vault, "sync_folder");
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    for (auto& text : state.live_unsent.problems(root.peek().value_or(""))) problems.push_back(std::move(text));
    return {{"enabled", enabled},
            {"device", identity.id},
            {"items", items},
            {"restore_pending", pending},
            {"blocked", blocked ? nlohmann::ordered_json(kGateBlockedWord) : nlohmann::ordered_json(nullptr)},
            {"stale", stale},
            {"denied", denial ? denial_json(*denial) : nlohmann::ordered_json(nullptr)},
            {"ovik_migrating", migrating},
            {"folder", folder && !blank(*folder) ? nlohmann::ordered_json(*folder) : nlohmann::ordered_json(nullptr)},
            {"problems", std::move(problems)}};
}

bool sync_enable_work(SyncState& state, vault::Vault& vault, db::Db& db, const DeviceIdentity& identity,
                      const std::string& name, SyncTransport* folder) {
    sync_gate_check(vault, db);
    if (folder) {
        // The rule runs before the stale mark is read below, so a mark it leaves already decides
        // this call.
        ControlCtx ctx{vault, db, state.devices, identity, vault_scope_read(), core::system_clock()};
        stale_records_apply(ctx, *folder);
    }
    // A key with a stale mark counts as no group: key and no mark gives a membership check and
    // false, key and mark gives a new group and true.
    if (group_key_present(vault, db) && !sync_stale_mark(vault, db)) {
        membership_check(vault, db, state.devices, identity, name);
        return false;
    }
    group_start(vault, db, state.devices, identity, name);
    return true;
}

nlohmann::ordered_json sync_enable_run(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, const db::DataRoot& root,
                                       const std::string& name) {
    const std::string device_name = blank(name) ? device_default_name() : name;
    const auto identity = sync_context_get(state, root);
    std::optional<FolderMailbox> folder;
    try {
        folder.emplace(sync_folder_box(vault, db));
    } catch (const std::exception&) {
        // No usable sync folder: sync goes on without one.
    }
    {
        // The stale rule reads the mailbox: no other mailbox work of this device may interleave.
        std::lock_guard mailbox(state.sync_lock);
        sync_enable_work(state, vault, db, identity, device_name, folder ? &*folder : nullptr);
    }
    library_history_start(locks.of(root.get()), db, vault, identity.id);
    state.worker_wake.run();
    return sync_status_read(state, vault, db, root, std::nullopt);
}

}  // namespace ovik::sync
