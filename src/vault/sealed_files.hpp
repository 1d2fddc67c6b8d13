#pragma once
// Reading files that may be sealed with the vault's data key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/vault.hpp"

namespace ovik::vault {

// The file's content, opened with the data key when it starts "OVIK1"; nothing when the file
// cannot be read or a sealed one does not open (locked vault, wrong key, damage).
std::optional<std::vector<std::uint8_t>> file_read_maybe_sealed(const Vault& vault, const std::string& path);

// A sealed document opened and decoded as UTF-8 (invalid sequences become U+FFFD); nothing
// on any failure, a plain file included.
std::optional<std::string> blob_read_open(const Vault& vault, const std::string& path);

}  // namespace ovik::vault
