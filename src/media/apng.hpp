#pragma once
// Animated PNG frames. Debian's libpng reads only the default image, so the animation chunks
// ("acTL", "fcTL", "fdAT") are walked here: libpng reads each frame's data in place, framed as
// the image data of a PNG stream of the frame's size, and its rows are laid onto the canvas
// with the frame's blend and dispose operations. Frames are produced one at a time.
#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "media/decode.hpp"

namespace ovik::media {

struct ApngFrameInfo {
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    std::uint16_t delay_num = 0, delay_den = 0;
    std::uint8_t dispose = 0, blend = 0;
    std::vector<std::span<const std::uint8_t>> data;  // zlib stream pieces (IDAT or fdAT payloads)
};

class ApngReader {
public:
    // Walks the chunks (nothing is decoded yet). Throws ovik::Error when the bytes are not a
    // PNG, have no "acTL" before the image data, are damaged, or when the canvas would exceed
    // `max_pixel_bytes`. Frames past `max_frames` (or past the declared count) are not kept.
    explicit ApngReader(ByteView bytes, std::uint64_t max_pixel_bytes = kMaxPixelBytes,
                        std::size_t max_frames = SIZE_MAX);
    // The reader keeps views into the bytes: they must outlive it.
    explicit ApngReader(std::vector<std::uint8_t>&&, std::uint64_t = 0, std::size_t = 0) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t declared_frames() const { return num_frames_; }
    std::uint32_t num_plays() const { return num_plays_; }
    // The frames kept: at most the declared count and `max_frames`.
    std::size_t frame_count() const { return frames_.size(); }

    // The canvas after the next frame's blend, or nothing after the last frame. Throws
    // ovik::Error when a frame does not decode (the canvas is then partly drawn: the walk ends).
    const Rgba* next(ApngFrameInfo const** info = nullptr);
    // One span per canvas row: what the canvas that next() gave last differs in from the one
    // before it (every pixel for the first frame). A span may be wider than the change.
    const std::vector<RowSpan>& changed_rows() const { return changed_; }

private:
    void decode_frame(const ApngFrameInfo& frame);

    ByteView bytes_;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t num_frames_ = 0, num_plays_ = 0;
    std::vector<std::uint8_t> ihdr_;                        // the IHDR payload (13 bytes)
    std::vector<std::span<const std::uint8_t>> shared_;     // PLTE, tRNS chunks (whole, with header and CRC)
    std::vector<ApngFrameInfo> frames_;
    std::size_t next_ = 0;
    Rgba canvas_;
    std::vector<std::uint8_t> saved_;  // the canvas before a frame that disposes to "previous"
    std::optional<std::size_t> pending_dispose_;
    std::vector<RowSpan> changed_;
    bool shared_damaged_ = false;                      // a shared critical chunk fails its CRC
    std::vector<std::array<std::uint8_t, 8>> framing_; // one IDAT header per data piece
    std::vector<ByteView> pieces_;                     // the frame's stream, in order
};

// A frame's duration in milliseconds: delay_num * 1000 / delay_den (a den of 0 counts as 100).
std::uint32_t apng_delay_ms(std::uint16_t num, std::uint16_t den);

}  // namespace ovik::media
