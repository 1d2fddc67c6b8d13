#pragma once
// The system's cryptographically secure random source. A failure of the source ends the
// process (fails closed): no caller ever continues with predictable bytes.
#include <cstdint>
#include <span>
#include <string>

namespace ovik::core {

void random_bytes(std::span<std::uint8_t> out);

// `n` random bytes as base64url without padding (random tokens).
std::string random_token(std::size_t n);

}  // namespace ovik::core
