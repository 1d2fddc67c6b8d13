#include "sync/lobby/lobby_approval.hpp"

#include "sync/group/membership.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/lobby/lobby_keys.hpp"

namespace ovik::sync {

JoinView lobby_approval_apply(const LobbyJoinPlace& place, const DeviceIdentity& identity, const std::string& group,
                              const GrantPayload& payload, const std::string& name) {
    if (!vault_key_equals(place.vault, payload.dek)) {
        std::lock_guard hold(place.join.mutex);
        if (place.join.join) account::lobby_join_wipe(*place.join.join);
        place.join.join =
            account::LobbyJoin{payload.dek, payload.by, group, payload.epoch, members_json(payload.roster).dump(), false};
        return JoinView{"approved", group, {}, payload.by};
    }
    group_adopt(place.vault, place.db, place.files, identity, payload.epoch, payload.roster, name);
    {
        auto& lock = place.locks.of(place.root.get());
        auto hold = lock.exclusive();
        std::lock_guard scans(lock.scans());
        ledger_scan(place.db, place.vault, identity.id, ScanScope::all());
    }
    place.worker_wake.run();
    return JoinView{"joined", group, {}, payload.by};
}

}  // namespace ovik::sync
