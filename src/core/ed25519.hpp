#pragma once
// Ed25519 (RFC 8032) on OpenSSL: a 32-byte secret seed, a 32-byte public key, 64-byte signatures.
#include <array>
#include <cstdint>
#include <span>

namespace ovik::core {

// False for a signature that is not 64 bytes, a key OpenSSL refuses, or a failed check.
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public key of a 32-byte seed; "a damaged signing key" when OpenSSL refuses it.
std::array<std::uint8_t, 32> ed25519_public(const std::array<std::uint8_t, 32>& seed);
// The signature of `message` under the seed; "a damaged signing key" when it cannot sign.
Ed25519Signature ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::span<const std::uint8_t> message);

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message);

// Whether `key` decodes to a point of the curve (RFC 8032 5.1.3), which OpenSSL checks only
// when a signature is verified: for a public key taken from another device before any is.
bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key);

}  // namespace ovik::core
