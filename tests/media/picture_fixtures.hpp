/*
 * Builds small pictures in memory for the media tests and reads animated WebP files back. Pixels
 * start as RGBA from solid or gradient and go through an encoder that returns the finished file as
 * bytes. For PNG variants that need exact control, scanlines are deflated and wrapped in
 * hand-written chunks, so a test can choose the colour type, the frame delays or a wrong frame
 * count. Nothing is shared between calls, and the functions are inline because several test
 * sources include this header.
 */
#pragma once
// Small pictures made with the libraries themselves, an APNG written chunk by chunk, and an
// unlocked vault for the image-store tests.
#include <zlib.h>

#include <cstdio>  // jpeglib.h needs FILE

#include <gif_lib.h>
#include <png.h>
#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/decode.hpp"
#include "media/encode.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

using Bytes = std::vector<std::uint8_t>;
using media::Rgba;

inline Rgba solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  std::uint8_t a = 255) {
    Rgba img{w, h, {}};
    // Widened before multiplying, so that large sizes do not overflow 32 bits. Rows follow each
    // other without padding, four bytes to a pixel.
    img.pixels.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b, img.pixels[i + 3] = a;
    }
    return img;
}

// A picture whose pixels differ from each other.
inline Rgba gradient(std::uint32_t w, std::uint32_t h) {
    Rgba img{w, h, {}};
    img.pixels.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
            // Red runs from 0 in the first column to 255 in the last. A picture one pixel wide
            // divides by 1 instead of 0; green does the same by row.
            p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            // Blue keeps only the low byte, so it starts again at 0 after 255: x + y = 300 gives
            // 44.
            p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
            p[3] = 255;
        }
    return img;
}

inline Bytes make_png(const Rgba& img) { return media::encode_png(img); }

// An Adam7-interlaced RGBA PNG, written by libpng.
inline Bytes make_interlaced_png(const Rgba& img) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng takes a plain function, so the lambda captures nothing and finds the output vector
    // through the io pointer.
    png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
    }, nullptr);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // These pointers lead straight into the pixels of `img`, so both must last until png_write_png
    // is done. libpng asks for non-const rows, hence the cast.
    std::vector<png_bytep> rows(img.height);
    for (std::uint32_t y = 0; y < img.height; ++y)
        rows[y] = const_cast<png_bytep>(img.pixels.data() + std::size_t{y} * img.width * 4);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Highest byte first, as PNG requires: 0x01020304 is written as 01 02 03 04.
inline void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// `type` must have four characters. The length counts the data only, while the checksum covers
// type and data but not the length, which is why `start` is taken after it. An empty chunk is 12
// bytes long.
inline void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// The zlib stream of `rows` scanlines of `stride` bytes each, filter type 0.
inline Bytes deflate_scanlines(const std::uint8_t* data, std::size_t rows, std::size_t stride) {
    Bytes raw;
    for (std::size_t y = 0; y < rows; ++y) {
        // Each PNG scanline begins with its filter type, so two rows of 8 bytes become 18 bytes
        // before compression.
        raw.push_back(0);
        raw.insert(raw.end(), data + y * stride, data + (y + 1) * stride);
    }
    // compressBound gives the worst case as room; compress then sets `size` to the bytes really
    // used, and the rest is cut off.
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    if (compress(out.data(), &size, raw.data(), raw.size()) != Z_OK) throw std::runtime_error("compress");
    out.resize(size);
    return out;
}
inline Bytes deflate_rows(const Rgba& img) {
    return deflate_scanlines(img.pixels.data(), img.height, std::size_t{img.width} * 4);
}

// A PNG of any colour type and bit depth from ready scanline bytes (and PLTE/tRNS when given).
inline Bytes make_raw_png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour,
                          const Bytes& scanlines, std::size_t stride, const Bytes& plte = {}, const Bytes& trns = {}) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    // After depth and colour type come compression, filter and interlace method, all 0. The caller
    // must pass a `stride` that fits width, depth and colour type, and at least `h` x `stride`
    // bytes, as nothing here checks it.
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    // The palette goes before the transparency table, and both before the image data, as PNG
    // demands.
    if (!plte.empty()) chunk(out, "PLTE", plte);
    if (!trns.empty()) chunk(out, "tRNS", trns);
    chunk(out, "IDAT", deflate_scanlines(scanlines.data(), h, stride));
    chunk(out, "IEND", {});
    return out;
}

// The image comes first and the rest has defaults, so a frame can be written as just {image}. The
// delay is a fraction of a second, 1/10 or 100 ms by default; x and y place the frame on the
// canvas.
struct ApngFrame {
    Rgba image;
    std::uint32_t x = 0, y = 0;
    std::uint16_t delay_num = 1, delay_den = 10;
    std::uint8_t dispose = 0, blend = 0;
};

// An APNG whose default image is its first frame, written chunk by chunk.
inline Bytes make_apng(std::uint32_t w, std::uint32_t h, const std::vector<ApngFrame>& frames,
                       std::uint32_t declared = 0) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    // 8 bits and colour type 6 mean RGBA, which is what deflate_rows delivers. The first frame
    // goes into IDAT and so must be exactly `w` x `h`.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    Bytes actl;
    // A nonzero `declared` replaces the true count, so a test can make the header disagree with
    // the frames that follow.
    put32(actl, declared ? declared : static_cast<std::uint32_t>(frames.size()));
    // Zero plays means the animation loops without end.
    put32(actl, 0);
    chunk(out, "acTL", actl);
    // fcTL and fdAT chunks share one numbering, while IDAT has none. Three frames give fcTL 0,
    // fcTL 1, fdAT 2, fcTL 3, fdAT 4.
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ApngFrame& f = frames[i];
        Bytes fctl;
        put32(fctl, seq++);
        put32(fctl, f.image.width);
        put32(fctl, f.image.height);
        put32(fctl, f.x);
        put32(fctl, f.y);
        put16(fctl, f.delay_num);
        put16(fctl, f.delay_den);
        fctl.push_back(f.dispose);
        fctl.push_back(f.blend);
        chunk(out, "fcTL", fctl);
        const Bytes data = deflate_rows(f.image);
        if (i == 0) {
            chunk(out, "IDAT", data);
        } else {
            Bytes fdat;
            put32(fdat, seq++);
            fdat.insert(fdat.end(), data.begin(), data.end());
            chunk(out, "fdAT", fdat);
        }
    }
    chunk(out, "IEND", {});
    return out;
}

inline Bytes make_jpeg(const Rgba& img, int quality = 90) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // The library allocates the buffer and may replace it as it grows, so `mem` and `size` are
    // read only after jpeg_finish_compress, and free() releases it.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = img.width;
    c.image_height = img.height;
    c.input_components = 4;
    // Takes RGBA rows directly, a libjpeg-turbo extension; the alpha is dropped. It is set before
    // jpeg_set_defaults, which derives the file's colour space from it.
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, which ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + std::size_t{c.next_scanline} * img.width * 4);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(mem, mem + size);
    free(mem);
    return out;
}

// A two-colour GIF of `frames` frames, each drawn in colour index (frame % 2).
inline Bytes make_gif(std::uint32_t w, std::uint32_t h, int frames = 1) {
    Bytes out;
    // The writer returns the number of bytes it took; fewer than `n` would count as a write error.
    auto writer = [](GifFileType* gif, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(gif->UserData);
        o->insert(o->end(), data, data + n);
        return n;
    };
    int err = 0;
    GifFileType* gif = EGifOpen(&out, writer, &err);
    GifColorType colours[2] = {{200, 10, 10}, {10, 10, 200}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 1, 0, map);
    std::vector<GifPixelType> line(w);
    for (int f = 0; f < frames; ++f) {
        EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
        std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f % 2));
        for (std::uint32_t y = 0; y < h; ++y) EGifPutLine(gif, line.data(), static_cast<int>(w));
    }
    EGifCloseFile(gif, &err);
    // giflib made its own copy of the map for the screen descriptor, so this one is released
    // separately.
    GifFreeMapObject(map);
    return out;
}

inline Bytes make_webp(const Rgba& img) {
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width),
                                                 static_cast<int>(img.height), static_cast<int>(img.width * 4), &out);
    // Copied first, because the encoder's buffer has to go back through WebPFree.
    Bytes bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

inline Bytes make_anim_webp(std::uint32_t w, std::uint32_t h, int frames, int frame_ms = 100) {
    // Each frame is added with its start time and finish gets the end of the last: three frames
    // start at 0, 100 and 200 and end at 300. Colours change from frame to frame, so the encoder
    // has no equal neighbours to merge.
    media::WebpAnimWriter writer(w, h, media::WebpAnimOptions{});
    for (int i = 0; i < frames; ++i)
        writer.add(solid(w, h, static_cast<std::uint8_t>(i * 40), 0, static_cast<std::uint8_t>(255 - i * 40)),
                   i * frame_ms);
    return writer.finish(frames * frame_ms);
}

// What an animated WebP holds: its canvas, frame count and each frame's end time.
struct AnimInfo {
    std::uint32_t width = 0, height = 0, frames = 0;
    std::vector<int> end_times;
};
inline AnimInfo anim_info(const Bytes& webp) {
    AnimInfo info;
    WebPAnimDecoderOptions o;
    WebPAnimDecoderOptionsInit(&o);
    const WebPData data{webp.data(), webp.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &o);
    // Bytes that are no WebP give an all-zero result, so a test fails on its counts instead of
    // crashing.
    if (!dec) return info;
    WebPAnimInfo ai;
    WebPAnimDecoderGetInfo(dec, &ai);
    info.width = ai.canvas_width;
    info.height = ai.canvas_height;
    info.frames = ai.frame_count;
    // The decoder owns this buffer, so it is not freed here. `ts` receives the time at which a
    // frame ends, not its start.
    std::uint8_t* buf = nullptr;
    int ts = 0;
    while (WebPAnimDecoderHasMoreFrames(dec) && WebPAnimDecoderGetNext(dec, &buf, &ts)) info.end_times.push_back(ts);
    WebPAnimDecoderDelete(dec);
    return info;
}

// The key is the same on every call, with bytes counting up from A0.
inline vault::Key test_key() {
    vault::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}

// Copies the whole range, so zero bytes inside the string are kept.
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace ovik::test
