#pragma once
// Sealing and opening with the vault's data key. The blob format, the key wrap, Argon2id and
// wiping are core's (core/crypto.hpp).
#include <span>
#include <string>

#include "core/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::vault {

// A fresh copy of the key is used and wiped; "vault is locked" when none is held.
core::Bytes seal_with_vault_key(const Vault& vault, std::span<const std::uint8_t> plaintext);
core::Bytes open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed);
// The same, handing each piece of plaintext to `sink` in the pass that seals or opens it.
core::ByteBuffer seal_parts_with_vault_key(const Vault& vault, std::span<const std::span<const std::uint8_t>> parts,
                                           const core::PieceSink& sink);
core::ByteBuffer open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed, const core::PieceSink& sink);

// The data key as 64 lower-case hex digits, or "vault is locked".
std::string db_key_hex(const Vault& vault);
// A copy of the data key, or "vault is locked".
Key vault_key_get(const Vault& vault);

}  // namespace ovik::vault
