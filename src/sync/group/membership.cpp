/*
 * Establishes, tests and clears this device's place in a vault's sync group. Standing rests on a
 * group key, a stale mark that must not name that key, and a roster row with this device's id and
 * current public key. Both ways into a group save the key before the roster; adopting then runs
 * the membership check, which reads both back and adds a missing row.
 */
#include "sync/group/membership.hpp"


#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "storage/settings_store.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

std::string own_public_hex(vault::Vault& vault, DeviceFiles& files, const DeviceIdentity& identity) {
    return core::hex(device_public_own(files, identity, vault));
}

Member member_new(const DeviceIdentity& identity, std::string public_hex, const std::string& name) {
    return Member{identity.id, std::move(public_hex), std::nullopt, name, sync_now_ms(), false, std::nullopt};
}

}  // namespace

bool sync_stale_mark(vault::Vault& vault, db::Db& db) {
    auto key = sync_key_load(vault, db);
    if (!key) return false;
    KeyWipe wipe(*key);
    const auto stale = storage::settings_read(db, vault, "sync_stale");
    // Comparing hashes ties the mark to one key: a mark left from an earlier key stops counting as
    // soon as another key is saved.
    return stale && *stale == core::bytes_sha256_hex(*key);
}

bool device_in_group(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity) {
    auto key = sync_key_load(vault, db);
    if (!key) return false;
    core::wipe(*key);
    if (sync_stale_mark(vault, db)) return false;
    const std::string own = own_public_hex(vault, files, identity);
    for (const Member& m : roster_load(vault, db))
        if (m.device == identity.id && m.public_key == own && !m.removed) return true;
    return false;
}

void membership_check(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity,
                      const std::string& name) {
    auto key = sync_key_load(vault, db);
    if (!key) throw Error(kNotInGroupText);
    core::wipe(*key);
    if (sync_stale_mark(vault, db)) throw Error(kNotInGroupText);
    const std::string own = own_public_hex(vault, files, identity);
    std::vector<Member> roster = roster_load(vault, db);
    for (const Member& m : roster) {
        if (m.device != identity.id) continue;
        // The removal test comes before the key test, so a removed device that also has a new key
        // gets the removal text.
        if (m.removed) throw Error(kRemovedSelfText);
        if (m.public_key != own) throw Error(kOtherKeyText);
        return;
    }
    std::vector<Member> changed;
    for (Member& m : roster) {
        // Say the roster lists A as "laptop" and device B arrives with the same name: A gets
        // replaced_by = B, and both rows go into one upsert. Rows already removed or replaced stay
        // as they are.
        if (m.name == name && !m.removed && !m.replaced_by) {
            m.replaced_by = identity.id;
            changed.push_back(m);
        }
    }
    changed.push_back(member_new(identity, own, name));
    roster_upsert(vault, db, changed);
}

void sync_group_settings_clear(db::Db& db) {
    for (const char* key : {"sync_epoch", "sync_roster", "sync_rotation", "sync_outbox", "sync_stale"})
        storage::settings_delete(db, key);
    auto conn = db.lock();
    // The denial is a row of sync_state rather than a setting, so the loop above does not reach
    // it.
    conn->prepare("DELETE FROM sync_state WHERE key='join_denial'").run();
}

void group_start(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity,
                 const std::string& name) {
    core::Key key{};
    core::random_bytes(key);
    KeyWipe wipe(key);
    sync_key_save(vault, db, key);
    const std::string own = own_public_hex(vault, files, identity);
    roster_replace(vault, db, {member_new(identity, own, name)});
    storage::settings_delete(db, "sync_rotation");
    storage::settings_delete(db, "sync_stale");
    outbox_save(vault, db, {});
}

void group_adopt(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity, const core::Key& key,
                 const std::vector<Member>& roster, const std::string& name) {
    // Has to come before the clearing: if the gate throws, the settings of the present group are
    // still as they were.
    sync_gate_check(vault, db);
    sync_group_settings_clear(db);
    sync_key_save(vault, db, key);
    roster_replace(vault, db, roster);
    membership_check(vault, db, files, identity, name);
}

}  // namespace ovik::sync
