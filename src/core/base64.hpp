#pragma once
// Base64 text of bytes: the standard alphabet with '=' padding, and the URL-safe alphabet
// without padding. Decoding is strict: no white space, no stray padding and no set bits past
// the last byte, so each byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text written at the end of `out` (a frame being built), with no string of its own.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);
// The length of that text for `bytes` bytes, and the text written at `out`, which has room for
// it (a frame's block of its exact size); past the text.
std::size_t base64_length(std::size_t bytes);
char* base64_write(char* out, std::span<const std::uint8_t> bytes);
// Nothing for text that is not canonical padded standard base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same decoding, failing with ovik::Error naming the first fault: "Invalid symbol {byte},
// offset {i}.", "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or
// "Invalid padding".
std::vector<std::uint8_t> base64_decode_checked(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Nothing for text that is not canonical unpadded base64url ('=' included).
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace ovik::core
