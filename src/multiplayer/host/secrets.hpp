#pragma once
// The secrets the host issues (invite secrets, guest tokens) leave it once and are kept only
// as the hash of their text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovik::multiplayer {

// Two lower-case hexadecimal digits a byte, first byte first.
std::string hex_string(std::span<const std::uint8_t> bytes);
// SHA-256 of the secret's text as 64 lower-case hexadecimal digits.
std::string secret_hash(std::string_view secret);
// Equal-length texts compared over every byte, without stopping at the first difference.
bool equal_all_bytes(std::string_view a, std::string_view b);
// n secure random bytes as base64url without padding.
std::string random_token(std::size_t n);

}  // namespace ovik::multiplayer
