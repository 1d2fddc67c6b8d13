/*
 * Builds and parses pairing code texts, and turns a code's secret into a key that authenticates a
 * list of fields. pair_code_parse reads back what pair_code_text writes, so a change of format
 * must touch both. pair_join_mac and pair_mac_verify both go through pair_key, and a verifier has
 * to pass the same fields in the same order as the maker did.
 */
#include "sync/control/pair_codes.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/keys/sync_keys.hpp"

namespace ovik::sync {

namespace {

constexpr std::string_view kCodePrefix = "qelpair1";

// True for empty text, so the caller has to check the length as well.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return core::hex_digit_value(c) >= 0; });
}

}  // namespace

std::string pair_group_code(std::span<const std::uint8_t> value) {
    // The label is exactly 16 bytes long and the value follows at offset 16; a label of another
    // length would need both numbers changed.
    std::vector<std::uint8_t> input(16 + value.size());
    const std::string_view label = "qel-sync/v1/code";
    std::copy(label.begin(), label.end(), input.begin());
    std::copy(value.begin(), value.end(), input.begin() + 16);
    const auto digest = core::sha256(input);
    core::wipe(input);
    const std::string hex = core::hex(std::span(digest).first(4));
    // A digest beginning 12 34 56 78 reads "1234-5678".
    return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

core::Key pair_key(const PairSecret& secret) { return hkdf32(secret, {}, {core::as_bytes("qel-sync/v1/pair")}); }

std::string pair_code_text(const std::string& device, const PairSecret& secret) {
    return std::string(kCodePrefix) + "." + device + "." + core::hex(secret);
}

PairCode pair_code_parse(std::string_view text) {
    const std::string_view code = core::trim_unicode_space(text);
    // The size test comes first, so that code[8] exists when it is read.
    if (code.size() <= 8 || !code.starts_with(kCodePrefix) || code[8] != '.') throw Error(kNotPairCodeText);
    const std::string_view rest = code.substr(9);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) throw Error(kNotPairCodeText);
    const std::string_view device = rest.substr(0, dot);
    const std::string_view secret = core::trim_unicode_space(rest.substr(dot + 1));
    // 32 digits decode to the 16 bytes that fill a PairSecret exactly, which the unchecked copy
    // below relies on.
    if (device.size() != 32 || !all_hex(device) || secret.size() != 32) throw Error(kNotPairCodeText);
    auto bytes = core::hex_decode(secret);
    if (!bytes || bytes->size() != 16) throw Error(kNotPairCodeText);
    PairCode out;
    out.issuer = std::string(device);
    std::copy(bytes->begin(), bytes->end(), out.secret.begin());
    core::wipe(*bytes);
    return out;
}

std::string pair_join_mac(const PairSecret& secret, std::string_view device, const core::Key& public_key) {
    core::Key key = pair_key(secret);
    KeyWipe wipe(key);
    const std::array<Span, 3> fields = {core::as_bytes("join"), core::as_bytes(device), Span(public_key)};
    core::Key tag = hmac_fields(key, fields);
    KeyWipe wipe_tag(tag);
    return core::hex(tag);
}

bool pair_mac_verify(const PairSecret& secret, const std::string& mac_text, std::span<const std::span<const std::uint8_t>> fields) {
    const std::string_view trimmed = core::trim_unicode_space(mac_text);
    // An odd number of digits is no whole number of bytes. Malformed text gives false just as a
    // wrong tag does, so callers have one failure to handle.
    if (trimmed.size() % 2 != 0) return false;
    const auto tag = core::hex_decode(trimmed);
    if (!tag) return false;
    core::Key key = pair_key(secret);
    KeyWipe wipe(key);
    return hmac_fields_verify(key, fields, *tag);
}

}  // namespace ovik::sync
