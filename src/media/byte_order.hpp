/*
 * Builds integers byte by byte, so host byte order and alignment do not matter; callers must first
 * make sure that 2 or 4 bytes are readable.
 */
#pragma once
// Fixed-width integers read from image file bytes.
#include <cstdint>

namespace ovik::media {

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

}  // namespace ovik::media
