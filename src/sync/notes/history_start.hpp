#pragma once
// The moment a library takes part in its group's history on this device (sync turned on, or
// this device joined): every local item recorded in the ledger under this device's id, and the
// change numbers started. What the library holds then is numbered 0, never announced in a note
// (a new device copies it through a live session); every change saved afterwards is announced.
// Starting them here, and not at the first note written, keeps a change saved before the first
// round that has a mailbox (no folder chosen yet, nobody signed in) from being taken for part
// of that start.
// A device let in through the lobby is one exception: its own device record is left for the
// first note to number, so that the group learns of it there (the device that let it in had
// no key of it to list; until some member lists it, no live link takes it).
#include <optional>
#include <string>

#include "db/db.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The change rows of every current ledger version, numbered 0, and `chg_base`, in one
// transaction; nothing when `chg_base` is present. With `announced`, that device's own
// `device` record gets no row: the next note numbers it as a change and announces it.
void change_rows_start(db::Db& db, const std::optional<std::string>& announced = std::nullopt);

// Whether this device's own device record is announced when its history starts.
enum class OwnRecord : bool { Quiet, Announced };

// The full ledger scan under the vault's lock, then change_rows_start.
void library_history_start(VaultSyncLock& lock, db::Db& db, const vault::Vault& vault, const std::string& device,
                           OwnRecord own = OwnRecord::Quiet);

}  // namespace ovik::sync
