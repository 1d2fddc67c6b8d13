#pragma once
// The texts and MACs of pairing: the one-time code a member shows ("qelpair1.<device>.<secret>"),
// the comparison codes people match by eye, the pairing key a code's secret gives, and the MAC
// of a join request that proves the requester knew the secret.
#include <span>
#include <string>
#include <string_view>

#include "sync/control/pair_tables.hpp"

namespace ovik::sync {

inline constexpr const char* kNotPairCodeText = "That is not a Qel Vevu pairing code.";

// "xxxx-xxxx": the first eight hex digits of SHA-256 over "qel-sync/v1/code" and the value.
std::string pair_group_code(std::span<const std::uint8_t> value);

// HKDF-SHA256 of the secret, no salt, info "qel-sync/v1/pair".
core::Key pair_key(const PairSecret& secret);

std::string pair_code_text(const std::string& device, const PairSecret& secret);

struct PairCode {
    std::string issuer;  // as written in the code
    PairSecret secret{};
    ~PairCode() { core::wipe(secret); }
};
// A pasted code, white space around it allowed; kNotPairCodeText otherwise.
PairCode pair_code_parse(std::string_view text);

// The hex MAC of fields "join", the device id and the raw public key under the pairing key.
std::string pair_join_mac(const PairSecret& secret, std::string_view device, const core::Key& public_key);
// Whether a MAC text (trimmed, hex) proves `fields` under the secret's pairing key.
bool pair_mac_verify(const PairSecret& secret, const std::string& mac_text, std::span<const std::span<const std::uint8_t>> fields);

}  // namespace ovik::sync
