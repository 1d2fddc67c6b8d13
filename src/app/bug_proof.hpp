#pragma once
// The proof of work a bug report without an account carries: the smallest nonce for which
// SHA-256 of "{challenge}:{nonce}" has at least `bits` leading zero bits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ovik::core {
class Runtime;
}

namespace ovik::app {

int leading_zero_bits(std::span<const std::uint8_t> digest);

// Tries nonces from 0 below `max_tries`; nothing when none reaches `bits` (or bits > 32). The
// prefix is digested once; each try copies that state and digests only the digits.
std::optional<std::uint64_t> proof_solve(const std::string& challenge, std::uint32_t bits, std::uint64_t max_tries);

// The command: the nonce as decimal text, found on the blocking pool, or
// "The bug report check could not be solved.".
std::string bug_report_solve(std::string challenge, std::uint32_t bits);

}  // namespace ovik::app
