/*
 * Converts between bytes and hexadecimal text: lower case when writing, either case when reading.
 */
#include "core/hex.hpp"

namespace ovik::core {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `out` needs room for two characters per byte; no terminator is written, and the position after
// the last digit is returned.
char* hex_write(std::span<const std::uint8_t> bytes, char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 0x0f];
    }
    return out;
}

void hex_push(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    // The pointer is taken after the resize, which may have moved the string's storage.
    hex_write(bytes, out.data() + at);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    hex_push(bytes, out);
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Empty text is valid and gives an empty vector, unlike an odd length or a bad digit.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "7f", 7 << 4 is 112, and 15 makes 127.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace ovik::core
