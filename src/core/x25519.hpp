#pragma once
// X25519 key agreement (RFC 7748) on OpenSSL: 32-byte secrets, public keys and shared secrets.
#include <cstdint>
#include <span>

#include "core/crypto.hpp"

namespace ovik::core {

// The public key of a secret; "a damaged device key" when OpenSSL refuses the secret.
Key x25519_public(const Key& secret);

// The shared secret of our secret and the peer's public key. "a damaged device key" when the
// secret is refused; "a device key is not valid" for an empty or unusable public key or a
// failed agreement (an all-zero result included).
Key x25519_agree(const Key& secret, std::span<const std::uint8_t> peer_public);

}  // namespace ovik::core
