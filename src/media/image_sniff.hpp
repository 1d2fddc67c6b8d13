#pragma once
// What a picture's first bytes say about it: its media type and whether it is animated.
// Cheap scans over the container only; nothing is decoded.
#include <cstdint>
#include <span>
#include <string>

namespace ovik::media {

using ByteView = std::span<const std::uint8_t>;

// "image/png", "image/jpeg", "image/webp", "image/gif" or "application/octet-stream".
std::string image_mime_sniff(ByteView bytes);

// A PNG whose "acTL" chunk comes before its first "IDAT".
bool png_is_animated(ByteView bytes);
// A RIFF/WEBP file with an "ANIM" or "ANMF" chunk, or a "VP8X" chunk with the animation flag.
bool webp_is_animated(ByteView bytes);

inline constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace ovik::media
