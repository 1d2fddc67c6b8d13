#pragma once
// The group key (the sealed setting `sync_epoch`, 64 hex characters) and the sync gate, which
// holds sync off while the companion site may still hold a copy of the vault's key.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "sync/keys/sync_keys.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr const char* kGateOffText = "Sync is off for this vault while ovikhub may still hold a copy of its key.";

// A step that needs sync found it off for the open vault: no group key, or not on for it.
class SyncOff : public Error {
public:
    SyncOff() : Error("Sync is off for this vault.") {}
};

// 32 bytes from 64 hex digits of either case, surrounding white space trimmed; else nothing.
std::optional<core::Key> key_from_hex(std::string_view text);

// The group key, or nothing when the vault has no group. "the sync key is damaged" or the
// settings store's text.
std::optional<core::Key> sync_key_load(const vault::Vault& vault, db::Db& db);
void sync_key_save(vault::Vault& vault, db::Db& db, const core::Key& key);

enum class Gate { Open, Blocked };
// The reason word of a blocked gate, as the status shows it.
inline constexpr const char* kGateBlockedWord = "ovik_wrap";

// Fails closed: every doubt about the companion site's copy, except a failed read of the
// cleared marker itself (the failure), counts as blocked.
Gate sync_gate(const vault::Vault& vault, db::Db& db);
// The gate as a step: fails with "vault is locked" while the vault holds no key, and with
// kGateOffText while it is blocked.
void sync_gate_check(const vault::Vault& vault, db::Db& db);

// The open vault's sync id, read only once the gate is open (the ledger's reader).
using VaultScopeRead = std::function<std::optional<std::string>(db::Db&)>;

// The gate, then the group's derived keys scoped by the vault's sync id. kGateOffText while
// the gate is blocked.
SyncGroupKeys gated_group_key(vault::Vault& vault, db::Db& db, const core::Key& key, const VaultScopeRead& scope);

}  // namespace ovik::sync
