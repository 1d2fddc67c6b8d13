#include "vault/bip39.hpp"

#include <algorithm>
#include <stdexcept>

#include <unicode/utf8.h>

#include "core/sha256.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {

extern const char* const kBip39EnglishText;  // bip39_english.txt, one word a line

namespace {

std::array<std::string_view, 2048> load_words() {
    std::array<std::string_view, 2048> words{};
    std::string_view text(kBip39EnglishText);
    std::size_t n = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto word = text.substr(0, end);
        if (!word.empty()) {
            if (n == words.size()) throw std::logic_error("the BIP-39 word list has more than 2048 words");
            words[n++] = word;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (n != words.size()) throw std::logic_error("the BIP-39 word list has fewer than 2048 words");
    return words;
}

int word_index(std::string_view word) {
    const auto& words = bip39_words();
    // The English list is sorted, so a binary search finds a word.
    auto it = std::lower_bound(words.begin(), words.end(), word);
    if (it == words.end() || *it != word) return -1;
    return static_cast<int>(it - words.begin());
}

}  // namespace

const std::array<std::string_view, 2048>& bip39_words() {
    static const auto words = load_words();
    return words;
}

std::string bip39_encode(std::span<const std::uint8_t> entropy) {
    const std::size_t n = entropy.size();
    if (n < 16 || n > 32 || n % 4 != 0) throw std::invalid_argument("BIP-39 entropy must be 16 to 32 bytes, a multiple of 4");
    const auto digest = core::sha256(entropy);
    const std::size_t checksum_bits = n * 8 / 32;
    const std::size_t words = (n * 8 + checksum_bits) / 11;
    auto bit = [&](std::size_t i) -> unsigned {
        const std::uint8_t byte = i < n * 8 ? entropy[i / 8] : digest[(i - n * 8) / 8];
        return (byte >> (7 - i % 8)) & 1u;
    };
    std::string out;
    out.reserve(words * 9);  // the longest word has 8 letters: no reallocation leaves a copy behind
    for (std::size_t w = 0; w < words; ++w) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) index = (index << 1) | bit(w * 11 + b);
        if (w != 0) out += ' ';
        out += bip39_words()[index];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bip39_decode(std::string_view mnemonic) {
    std::string normalised = core::unicode_nfkd(mnemonic);
    auto words = split_unicode_space(normalised);
    core::wipe(normalised);
    const std::size_t count = words.size();
    std::optional<std::vector<std::uint8_t>> out;
    if (count >= 12 && count <= 24 && count % 3 == 0) {
        const std::size_t total_bits = count * 11;
        const std::size_t checksum_bits = total_bits / 33;
        const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
        std::vector<std::uint8_t> bits((total_bits + 7) / 8, 0);  // entropy then checksum, packed
        bool known = true;
        for (std::size_t w = 0; w < count && known; ++w) {
            const int index = word_index(words[w]);
            if (index < 0) {
                known = false;
                break;
            }
            for (std::size_t b = 0; b < 11; ++b)
                if ((index >> (10 - b)) & 1) {
                    const std::size_t i = w * 11 + b;
                    bits[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
                }
        }
        if (known) {
            std::vector<std::uint8_t> entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropy_bytes));
            const auto digest = core::sha256(entropy);
            bool match = true;
            for (std::size_t c = 0; c < checksum_bits; ++c) {
                const std::size_t i = entropy_bytes * 8 + c;
                const unsigned given = (bits[i / 8] >> (7 - i % 8)) & 1u;
                const unsigned want = (digest[c / 8] >> (7 - c % 8)) & 1u;
                if (given != want) match = false;
            }
            if (match) out = std::move(entropy);
            else core::wipe(entropy);
        }
        core::wipe(bits);
    }
    for (auto& w : words) core::wipe(w);
    return out;
}

std::vector<std::string> split_unicode_space(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    int32_t i = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 cp = 0;
        U8_NEXT(s, i, n, cp);
        if (cp >= 0 && core::is_unicode_space(static_cast<char32_t>(cp))) {
            if (!piece.empty()) out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace ovik::vault
