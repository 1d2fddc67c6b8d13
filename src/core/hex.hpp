#pragma once
// Lower-case hexadecimal text of bytes: two digits a byte, in order, no separators.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::core {

// The value of one hex digit, either case; -1 for any other character.
int hex_digit_value(char c);

// Writes the digits at `out`, which has room for two a byte; the end returned.
char* hex_write(std::span<const std::uint8_t> bytes, char* out);
void hex_push(std::span<const std::uint8_t> bytes, std::string& out);
std::string hex(std::span<const std::uint8_t> bytes);
// Nothing for text that is not an even number of hex digits.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace ovik::core
