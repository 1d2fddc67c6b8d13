/*
 * Derives from the open vault's group key what a device presents to the relay, and narrows the
 * roster to the peers a room could serve.
 */
#include "sync/room/room_keys.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "sync/control/control_record.hpp"
#include "sync/group/group_key.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

RoomKeys room_keys_of(vault::Vault& vault, db::Db& db, const DeviceIdentity& me) {
    auto key = sync_key_load(vault, db);
    if (!key) throw SyncOff();
    KeyWipe wipe(*key);
    const SyncGroupKeys keys = gated_group_key(vault, db, *key, vault_scope_read());
    const RelayKeys relay = derive_relay_key(vault, keys);
    RoomKeys out;
    out.secret = core::hex(relay.room);
    // The hash runs over the secret's hex text, not the raw key bytes, and the id keeps the first
    // 32 of its 64 hex digits, so 128 bits. Hashing the raw bytes would give another id, and
    // devices would miss each other's room.
    const std::string digest = core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(out.secret.data()), out.secret.size()});
    out.room_id = digest.substr(0, 32);
    out.group = keys.group;
    out.device = me.id;
    return out;
}

std::vector<RoomCandidate> room_candidates_of(const std::vector<Member>& roster, const std::string& me,
                                              const std::vector<std::string>& fresh) {
    std::vector<RoomCandidate> out;
    for (const auto& m : roster) {
        if (m.device == me || m.removed || m.replaced_by) continue;
        out.push_back({m.device, std::find(fresh.begin(), fresh.end(), m.device) != fresh.end()});
    }
    return out;
}

}  // namespace ovik::sync
