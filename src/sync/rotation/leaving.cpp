/*
 * Handles the ways out of a sync group: noticing that the group moved on without this device,
 * removing another device, and announcing this device's own leaving. Each way loads the group key
 * and exchanges control records through the group's box. Removal issues a fresh key and starts a
 * rotation to it, while leaving only posts a record.
 */
#include "sync/rotation/leaving.hpp"

#include <algorithm>
#include <iostream>

#include "storage/settings_store.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/mailboxes/transports.hpp"
#include "sync/rotation/rotation.hpp"

namespace ovik::sync {

// Answers whether this device is left behind. An existing mark settles it without reading the
// mailbox, and without any "retired" record the other two kinds are not read.
bool stale_records_apply(ControlCtx& ctx, SyncTransport& transport) {
    auto key = sync_key_load(ctx.vault, ctx.db);
    if (!key) return false;
    KeyWipe wipe(*key);
    if (sync_stale_mark(ctx.vault, ctx.db)) return true;
    const auto box = ControlBox::group(*key);
    const auto retired = control_records_read(ctx, transport, box, "retired", true, std::nullopt);
    if (retired.empty()) return false;
    const auto rekeys = control_records_read(ctx, transport, box, "rekey", true, std::nullopt);
    const auto regrants = control_records_read(ctx, transport, box, "regrant", true, std::nullopt);
    if (!rotation_left_behind(retired, rekeys, regrants, ctx.identity.id)) return false;
    // Kept in the settings, so later calls return early at the mark. The value is the epoch hash
    // of the key held now, which ties the mark to that key.
    storage::settings_write(ctx.db, ctx.vault, "sync_stale", epoch_hash(*key));
    return true;
}

// Every refusal comes before rekey_issue, so a rejected request issues no key.
void sync_remove_device_work(ControlCtx& ctx, const TransportList& transports, const std::string& device) {
    SyncTransport* transport = device_transport(transports);
    if (!transport) throw Error(kNoTransportText);
    sync_gate_check(ctx.vault, ctx.db);
    if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) throw Error(kNotInGroupText);
    if (device == ctx.identity.id) throw Error(kCannotRemoveSelfText);
    const auto roster = roster_load(ctx.vault, ctx.db);
    // A roster entry already marked removed does not count, so removing the same device twice
    // throws the second time.
    if (std::none_of(roster.begin(), roster.end(), [&](const Member& m) { return m.device == device && !m.removed; }))
        throw Error(kDeviceNotInSyncText);
    auto key = sync_key_load(ctx.vault, ctx.db);
    if (!key) throw Error(kSyncNotOnText);
    KeyWipe wipe(*key);
    auto fresh = rekey_issue(ctx, *transport, *key, {device});
    KeyWipe wipe_fresh(fresh);
    // Needs both keys: the current one, which the group still shares, and the fresh one issued
    // without the removed device.
    rotation_start(ctx, *transport, *key, fresh, {device});
}

void sync_disable_work(ControlCtx& ctx, SyncTransport& transport) {
    if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) throw Error(kNotInGroupText);
    auto key = sync_key_load(ctx.vault, ctx.db);
    if (!key) throw Error(kSyncNotOnText);
    KeyWipe wipe(*key);
    // Leaving uses the same "rekey" kind as a removal, but names this device itself and grants
    // nobody a key, since no new key is made here.
    const nlohmann::json off{{"removed", {ctx.identity.id}}, {"hash", ""}, {"grants", nlohmann::json::object()}};
    control_record_post(ctx, transport, ControlBox::group(*key), "rekey", off);
}

// Returns false when there is nobody to tell: this device is not in the group, or no transport is
// set up. The mailbox lock is held from listing the transports to the final post.
bool sync_off_tell(ControlCtx& ctx, std::mutex& sync_lock, const TransportOpen& open, const NoteRetire& note_retire) {
    if (!device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) return false;
    std::lock_guard mailbox(sync_lock);
    TransportNotes notes;
    const auto list = transports_list(ctx.vault, ctx.db, open, notes);
    if (list.empty()) return false;
    if (auto key = sync_key_load(ctx.vault, ctx.db)) {
        KeyWipe wipe(*key);
        const SyncGroupKeys keys = gated_group_key(ctx.vault, ctx.db, *key, ctx.scope);
        for (const auto& t : list) {
            // Caught per transport, so one that fails keeps neither the others from their note nor
            // the leaving record from being posted.
            try {
                if (note_retire) note_retire(t, keys);
            } catch (const std::exception& e) {
                std::cerr << "[sync] turning off: " << error_text(e) << "\n";
            }
        }
    }
    sync_disable_work(ctx, *device_transport(list));
    return true;
}

}  // namespace ovik::sync
