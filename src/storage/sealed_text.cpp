/*
 * Sealing encrypts and then encodes, opening reverses both steps, and a failure in either step
 * reaches the caller as it is thrown.
 */
#include "storage/sealed_text.hpp"

#include "core/base64.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {

std::string sealed_text_seal(const vault::Vault& vault, std::string_view value) {
    return core::base64_encode(vault::seal_with_vault_key(vault, core::as_bytes(value)));
}

std::vector<std::uint8_t> sealed_text_open(const vault::Vault& vault, std::string_view stored) {
    const auto sealed = core::base64_decode_checked(stored);
    return vault::open_with_vault_key(vault, sealed);
}

}  // namespace ovik::storage
