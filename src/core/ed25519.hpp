#pragma once
// Ed25519 verification (RFC 8032) on OpenSSL: a 32-byte public key, a 64-byte signature.
#include <array>
#include <cstdint>
#include <span>

namespace ovik::core {

// False for a signature that is not 64 bytes, a key OpenSSL refuses, or a failed check.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message);

}  // namespace ovik::core
