#include "models/request_body.hpp"

#include <array>
#include <cstdint>

#include "core/error.hpp"

namespace ovik::models {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
    throw Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string decode_body_b64(std::string_view in) {
    const std::size_t n = in.size();
    const std::size_t rem = n % 4;
    // A single stray byte at the end (a line break, say) is reported as that byte.
    if (rem == 1) {
        const auto last = static_cast<unsigned char>(in[n - 1]);
        if (last != '=' && kTable[last] == kInvalid) invalid_symbol(n - 1, last);
    }
    // Every quad but the last is plain symbols; the last may carry padding.
    std::size_t start = n - rem;
    if (rem == 0) start = start >= 4 ? start - 4 : 0;

    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < start; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if (kTable[b] == kInvalid) invalid_symbol(i + k, b);
            v = (v << 6) | kTable[b];
        }
        out += static_cast<char>(v >> 16);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }

    std::uint8_t morsels[4] = {};
    std::size_t count = 0, pads = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; start + k < n; ++k) {
        const auto b = static_cast<unsigned char>(in[start + k]);
        if (b == '=') {
            // Padding may only follow the second or third symbol of a quad.
            if (k < 2) invalid_symbol(start + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) invalid_symbol(start + first_pad, '=');
        last_symbol = b;
        if (kTable[b] == kInvalid) invalid_symbol(start + k, b);
        morsels[count++] = kTable[b];
    }
    if (n > 0 && count < 2) throw Error("Invalid input length: " + std::to_string(start + count));
    if ((pads + count) % 4 != 0) throw Error("Invalid padding");

    const std::size_t bytes = count * 6 / 8;
    const std::uint32_t packed = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                                 (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
    // Bits past the last whole byte must be zero, so every byte string has one encoding.
    const std::uint32_t mask = bytes >= 4 ? 0 : ~std::uint32_t(0) >> (bytes * 8);
    if ((packed & mask) != 0)
        throw Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(start + count - 1) + ".");
    for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((packed >> (24 - 8 * k)) & 0xFF);
    return out;
}

}  // namespace ovik::models
