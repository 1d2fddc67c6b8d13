#include "sync/ledger/group_reads.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "sync/group/group_key.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

bool sync_is_on_for_vault(const vault::Vault& vault, db::Db& db) {
    {
        // Only whether a key is stored matters here: the copy goes at once.
        auto key = sync_key_load(vault, db);
        if (!key) return false;
        core::wipe(*key);
    }
    if (sync_gate(vault, db) == Gate::Blocked) return false;
    std::optional<std::string> uuid;
    {
        auto conn = db.lock();
        uuid = sync_vault_uuid(*conn);
    }
    if (!uuid) return true;
    const auto synced = synced_vaults_load(vault, db);
    return std::any_of(synced.begin(), synced.end(), [&](const auto& v) { return v.first == *uuid; });
}

}  // namespace ovik::sync
