#pragma once
// A value kept sealed in a TEXT column: the sealed blob of its UTF-8 bytes in standard base64
// with padding. The settings, snapshot and memory-vector tables store their values this way.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault.hpp"

namespace ovik::storage {

// Seals `value` under the vault's data key and encodes it. Fails with "vault is locked" or
// "encryption failed"; touches nothing else, so callers seal before they lock the database.
std::string sealed_text_seal(const vault::Vault& vault, std::string_view value);

// Decodes stored text strictly (core::base64_decode_checked's text on failure), then opens it with the
// data key ("vault is locked", "not an OVIK blob",
// "decryption failed (wrong key or corrupt data)"). The plaintext is not checked for UTF-8.
std::vector<std::uint8_t> sealed_text_open(const vault::Vault& vault, std::string_view stored);

}  // namespace ovik::storage
