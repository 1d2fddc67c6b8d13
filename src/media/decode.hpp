#pragma once
// Still-picture decoding to 8-bit RGBA (straight alpha), the format taken from the content:
// PNG, JPEG, GIF and WebP. An animated picture gives its still image: the first frame, for an
// APNG its default image. The size is checked against the pixel limit from the header, before
// any pixel buffer is allocated.
#include <cstdint>
#include <functional>
#include <utility>
#include <span>
#include <vector>

namespace ovik::media {

using ByteView = std::span<const std::uint8_t>;

// The largest pixel buffer (width x height x 4) a picture may need.
inline constexpr std::uint64_t kMaxPixelBytes = 512ull * 1024 * 1024;

struct Rgba {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// The columns [begin, end) of a picture row; empty when begin >= end.
struct RowSpan {
    std::uint32_t begin = 0, end = 0;

    bool empty() const { return begin >= end; }
    // Widens the span to cover [b, e) as well.
    void add(std::uint32_t b, std::uint32_t e) {
        if (b >= e) return;
        if (empty()) {
            begin = b, end = e;
        } else {
            begin = b < begin ? b : begin;
            end = e > end ? e : end;
        }
    }
};

// True when a width x height RGBA buffer stays within `limit` bytes (and is not empty).
bool pixel_buffer_fits(std::uint64_t width, std::uint64_t height, std::uint64_t limit = kMaxPixelBytes);

// Receives a decoded picture row by row, top to bottom.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The rows that follow are `width` x `height`; `full_width` x `full_height` is the picture's
    // own size, larger when the decoder shrank it while decoding.
    virtual void begin(std::uint32_t width, std::uint32_t height, std::uint32_t full_width,
                       std::uint32_t full_height) = 0;
    virtual void row(const std::uint8_t* rgba) = 0;
};

struct DecodeOptions {
    std::uint64_t max_pixel_bytes = kMaxPixelBytes;
    // When set, the size the caller will scale the picture to, given its own size: a decoder
    // that can shrink while decoding (JPEG) may do so as long as the rows it delivers still
    // cover at least twice that size on both sides.
    std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)> shrink_target;
};

// Decodes into `sink`; throws ovik::Error when the bytes are no picture of a known format, are
// damaged, or exceed the pixel limit.
void decode_still(ByteView bytes, RowSink& sink, const DecodeOptions& options = {});
Rgba decode_still(ByteView bytes, const DecodeOptions& options = {});

// A sink that keeps the whole picture.
class RgbaSink : public RowSink {
public:
    void begin(std::uint32_t width, std::uint32_t height, std::uint32_t, std::uint32_t) override;
    void row(const std::uint8_t* rgba) override;
    Rgba take();

private:
    Rgba image_;
    std::size_t filled_ = 0;
};

// The per-format decoders behind decode_still (each expects its own format's bytes).
void decode_png(ByteView bytes, RowSink& sink, const DecodeOptions& options);
void decode_jpeg(ByteView bytes, RowSink& sink, const DecodeOptions& options);
void decode_gif(ByteView bytes, RowSink& sink, const DecodeOptions& options);
void decode_webp(ByteView bytes, RowSink& sink, const DecodeOptions& options);

// A PNG stream given as consecutive pieces. With `skip_critical_crc` the CRCs of critical
// chunks are neither computed nor checked: for a stream whose chunk framing the caller wrote
// around data it has vetted itself.
void decode_png_pieces(std::span<const ByteView> pieces, RowSink& sink, const DecodeOptions& options,
                       bool skip_critical_crc);

}  // namespace ovik::media
