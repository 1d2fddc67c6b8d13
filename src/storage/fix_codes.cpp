/*
 * Checks that a fix code's payload carries an Ed25519 signature made for the built-in public key.
 * Malformed input gives false like a wrong signature does.
 */
#include "storage/fix_codes.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/ed25519.hpp"
#include "core/endpoints.hpp"
#include "core/utf8.hpp"

namespace ovik::storage {

bool fix_verify_with(std::string_view public_key_b64url, std::string_view payload, std::string_view signature) {
    const auto key = core::base64url_decode(public_key_b64url);
    const std::string valid = core::valid_utf8(signature) ? std::string(signature) : std::string();
    // Space around the signature is dropped, but the payload is verified byte for byte.
    const auto sig = core::base64url_decode(core::trim_unicode_space(valid));
    // The length test must precede the copy, which would otherwise overrun the 32-byte array.
    if (!key || key->size() != 32 || !sig) return false;
    std::array<std::uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    return core::ed25519_verify(k, *sig, core::as_bytes(payload));
}

bool fix_verify(std::string payload, std::string signature) {
    return fix_verify_with(core::kFixCodePublicKey, payload, signature);
}

}  // namespace ovik::storage
