/*
 * Picks a decoder from the content of the bytes and streams its rows into a sink; the overload
 * returning Rgba runs the same path with an RgbaSink.
 */
#include "media/decode.hpp"

#include <cstring>

#include "core/error.hpp"
#include "media/image_sniff.hpp"

namespace ovik::media {

// Divides instead of multiplying, so huge sizes cannot overflow. At 512 MiB, a width of 16384
// allows heights up to 8192.
bool pixel_buffer_fits(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    if (width == 0 || height == 0) return false;
    if (width > limit / 4) return false;
    return height <= limit / (width * 4);
}

void RgbaSink::begin(std::uint32_t width, std::uint32_t height, std::uint32_t, std::uint32_t) {
    image_.width = width;
    image_.height = height;
    // Zero filled, so rows that never arrive stay transparent.
    image_.pixels.assign(std::size_t{width} * height * 4, 0);
    filled_ = 0;
}

void RgbaSink::row(const std::uint8_t* rgba) {
    const std::size_t stride = std::size_t{image_.width} * 4;
    // Rows beyond the announced height are ignored instead of written past the buffer.
    if (filled_ + stride > image_.pixels.size()) return;
    std::memcpy(image_.pixels.data() + filled_, rgba, stride);
    filled_ += stride;
}

Rgba RgbaSink::take() { return std::move(image_); }

void decode_still(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
    const std::string mime = image_mime_sniff(bytes);
    if (mime == "image/png") return decode_png(bytes, sink, options);
    if (mime == "image/jpeg") return decode_jpeg(bytes, sink, options);
    if (mime == "image/gif") return decode_gif(bytes, sink, options);
    if (mime == "image/webp") return decode_webp(bytes, sink, options);
    throw Error("not a picture of a known format");
}

Rgba decode_still(ByteView bytes, const DecodeOptions& options) {
    DecodeOptions whole = options;
    // This overload promises the picture at its own size, so shrinking is turned off.
    whole.shrink_target = nullptr;
    RgbaSink sink;
    decode_still(bytes, sink, whole);
    return sink.take();
}

}  // namespace ovik::media
