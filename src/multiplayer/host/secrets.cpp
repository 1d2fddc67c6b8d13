/*
 * Wraps the core hash, hex and random helpers for the host's secrets, and compares texts in a time
 * that does not depend on where they differ.
 */
#include "multiplayer/host/secrets.hpp"

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"

namespace ovik::multiplayer {

std::string hex_string(std::span<const std::uint8_t> bytes) { return core::hex(bytes); }

std::string secret_hash(std::string_view secret) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(secret.data());
    return core::bytes_sha256_hex({p, secret.size()});
}

bool equal_all_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // XOR leaves a bit set wherever two bytes differ, and OR keeps it to the end.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_token(std::size_t n) { return core::random_token(n); }

}  // namespace ovik::multiplayer
