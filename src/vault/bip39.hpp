#pragma once
// BIP-39 mnemonics over the standard English word list.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::vault {

// The 2048 words in list order.
const std::array<std::string_view, 2048>& bip39_words();

// The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy: lower-case words joined by single
// spaces. Throws std::invalid_argument for another length.
std::string bip39_encode(std::span<const std::uint8_t> entropy);

// The entropy of a mnemonic, parsed the standard's way: NFKD-normalised, split at Unicode
// white space, 12, 15, 18, 21 or 24 words, each in the list, with a matching checksum.
// Nothing when any of that fails.
std::optional<std::vector<std::uint8_t>> bip39_decode(std::string_view mnemonic);

// The pieces of `text` between runs of Unicode white space (none empty).
std::vector<std::string> split_unicode_space(std::string_view text);

}  // namespace ovik::vault
