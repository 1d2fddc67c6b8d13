#pragma once
// What a test device reads of its own sync group: the group key as a session takes it (no
// vault scope), and its own entry in the roster.
#include <optional>
#include <stdexcept>
#include <string>

#include "db/db.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

inline sync::SyncGroupKeys group_keys_read(vault::Vault& vault, db::Db& db) {
    const auto key = sync::sync_key_load(vault, db).value();
    return sync::gated_group_key(vault, db, key, [](db::Db&) { return std::optional<std::string>(); });
}

inline sync::Member roster_own(vault::Vault& vault, db::Db& db, const std::string& device) {
    for (auto& m : sync::roster_load(vault, db))
        if (m.device == device) return m;
    throw std::runtime_error("not listed");
}

}  // namespace ovik::test
