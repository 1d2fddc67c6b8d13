/*
 * Reads a file whole and opens sealed content through open_sealed, which turns every failure to
 * open into an empty result.
 */
#include "vault/sealed_files.hpp"

#include <exception>

#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {
namespace {

// The opened document, or nothing while the vault is locked or when it does not open.
std::optional<std::vector<std::uint8_t>> open_sealed(const Vault& vault, const std::vector<std::uint8_t>& sealed) {
    try {
        return open_with_vault_key(vault, sealed);
    } catch (const std::exception&) {
        // VaultLocked ends here too, so callers cannot tell a locked vault from a damaged file.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> file_read_maybe_sealed(const Vault& vault, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    // Tested before the key is needed, so plain files can be read while the vault is locked.
    if (!core::looks_sealed(bytes)) return bytes;
    return open_sealed(vault, bytes);
}

std::optional<std::string> blob_read_open(const Vault& vault, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    // No looks_sealed test here: this reader accepts sealed documents only.
    auto plain = open_sealed(vault, bytes);
    if (!plain) return std::nullopt;
    return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace ovik::vault
