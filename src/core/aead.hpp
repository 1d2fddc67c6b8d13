#pragma once
// AES-256-GCM with associated data, for formats that lay out their own nonce and header
// (the sealed blob of crypto.hpp is one fixed layout on the same cipher).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/crypto.hpp"

namespace ovik::core {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

// Appends the ciphertext of `plaintext`, then its 16-byte tag, to `out`. "encryption failed".
void gcm_seal(const Key& key, const GcmNonce& nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, Bytes& out);

// The plaintext of ciphertext-then-tag, or nothing when it does not open under these key,
// nonce and associated data (a failed open leaves no partial plaintext).
std::optional<Bytes> gcm_open(const Key& key, const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> sealed);

}  // namespace ovik::core
