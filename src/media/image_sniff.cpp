/*
 * Tells picture formats and animation apart by comparing signature bytes and walking chunk
 * headers. The two animation checks hop from header to header by the stated chunk size and stop at
 * a deciding chunk or when fewer than 8 bytes remain.
 */
#include "media/image_sniff.hpp"

#include <cstring>
#include <limits>

#include "media/byte_order.hpp"

namespace ovik::media {
namespace {

bool starts_with(ByteView bytes, std::size_t offset, const char* text) {
    const std::size_t n = std::strlen(text);
    return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, text, n) == 0;
}

// Sticks at the maximum instead of wrapping, so a huge chunk size ends a scan rather than sending
// it backwards.
std::size_t add_saturating(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::string image_mime_sniff(ByteView b) {
    if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) return "image/png";
    if (b.size() < 2) return "application/octet-stream";
    if (b[0] == 0xFF && b[1] == 0xD8) return "image/jpeg";
    if (b.size() < 4) return "application/octet-stream";
    if (b.size() >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "image/webp";
    if (starts_with(b, 0, "GIF8")) return "image/gif";
    return "application/octet-stream";
}

bool png_is_animated(ByteView b) {
    if (b.size() < 16 || std::memcmp(b.data(), kPngSignature, 8) != 0) return false;
    std::size_t off = 8;
    while (off <= b.size() && b.size() - off >= 8) {
        const std::uint32_t len = be32(b.data() + off);
        if (std::memcmp(b.data() + off + 4, "IDAT", 4) == 0) return false;
        if (std::memcmp(b.data() + off + 4, "acTL", 4) == 0) return true;
        // 12 is the length, type and CRC fields: a 13-byte chunk at offset 8 puts the next at 33.
        off = add_saturating(off, add_saturating(12, len));
    }
    return false;
}

bool webp_is_animated(ByteView b) {
    if (b.size() < 20 || !starts_with(b, 0, "RIFF") || !starts_with(b, 8, "WEBP")) return false;
    std::size_t off = 12;
    while (off <= b.size() && b.size() - off >= 8) {
        const std::uint8_t* h = b.data() + off;
        const std::uint32_t size = le32(h + 4);
        if (std::memcmp(h, "ANIM", 4) == 0 || std::memcmp(h, "ANMF", 4) == 0) return true;
        if (std::memcmp(h, "VP8X", 4) == 0 && b.size() - off - 8 >= 2 && (h[8] & 0x02) != 0) return true;
        // RIFF pads odd chunks to an even size: at offset 12 a size of 5 leads to 12 + 8 + 5 + 1 =
        // 26.
        off = add_saturating(off, add_saturating(8, add_saturating(size, size & 1u)));
    }
    return false;
}

}  // namespace ovik::media
