#pragma once
// Sealing and opening with the vault's data key. The blob format, the key wrap, Argon2id and
// wiping are core's (core/crypto.hpp).
#include <sys/types.h>

#include <span>
#include <string>

#include "core/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::vault {

// A fresh copy of the key is used and wiped; "vault is locked" when none is held.
core::Bytes seal_with_vault_key(const Vault& vault, std::span<const std::uint8_t> plaintext);
core::Bytes open_with_vault_key(const Vault& vault, std::span<const std::uint8_t> sealed);
// A large document's roads to and from its sealed file (core/sealed_file.hpp), each piece of
// plaintext handed to `sink` in the pass that seals or opens it.
int open_file_with_vault_key(const Vault& vault, const std::string& path, const core::PieceSink& sink,
                             core::ByteBuffer& out);
void seal_parts_to_file_with_vault_key(const Vault& vault, const std::string& target,
                                       std::span<const std::span<const std::uint8_t>> parts, const core::PieceSink& sink,
                                       mode_t mode);

// The data key as 64 lower-case hex digits, or "vault is locked".
std::string db_key_hex(const Vault& vault);
// A copy of the data key, or "vault is locked".
Key vault_key_get(const Vault& vault);

}  // namespace ovik::vault
