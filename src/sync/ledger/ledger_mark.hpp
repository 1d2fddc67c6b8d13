#pragma once
// What a backup restore leaves for the sync ledger: a pending event that the next full scan
// stamps on every change it finds, so the restored versions are told apart from edits.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/group/group_key.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Inserts or replaces the `pending_event` row of `sync_state`.
void pending_event_set(db::Db& db, std::string_view text);

// With a group key, sets the pending event to "restore:" and the time in milliseconds counted
// in whole seconds; without one, nothing. The failure text, or nothing.
std::optional<std::string> ledger_after_restore(vault::Vault& vault, db::Db& db,
                                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ovik::sync
