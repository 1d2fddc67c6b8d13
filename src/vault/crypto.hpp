#pragma once
// Sealing and opening with the vault's data key. The blob format, the key wrap, Argon2id and
// wiping are core's (core/crypto.hpp); their names are at hand here too.
#include <span>
#include <string>

#include "core/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::vault {

using core::as_bytes;
using core::Bytes;
using core::data_key_unwrap;
using core::data_key_wrap;
using core::kSealOverhead;
using core::looks_sealed;
using core::open_blob;
using core::password_key_derive;
using core::seal_blob;
using core::wipe;

// A fresh copy of the key is used and wiped; "vault is locked" when none is held.
Bytes seal_with_vault_key(const Vault& vault, std::span<const std::uint8_t> plaintext);
Bytes open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed);

// The data key as 64 lower-case hex digits, or "vault is locked".
std::string db_key_hex(const Vault& vault);
// A copy of the data key, or "vault is locked".
Key vault_key_get(const Vault& vault);

}  // namespace ovik::vault
