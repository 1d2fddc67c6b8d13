/*
 * An APNG is walked once into a list of frames whose data still points into the caller's bytes.
 * Each call for the next frame wraps that data as a small PNG, decodes it and lays it on a canvas
 * kept between calls, so frames can only be taken in order. The resampler builds a weight table
 * per axis, then filters across and down in floats. The tile builder ties both together: it reads
 * canvases, scales them to the tile size and feeds them to a WebP writer with running start times.
 */
#pragma once
// The tile pipeline as it was before frames were read in place and the resampler worked four
// channels at a time: each frame rebuilt as a standalone PNG for libpng, and a channel-by-channel
// float resampler. Kept only so tests can hold today's code to the same bytes.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "media/apng.hpp"
#include "media/decode.hpp"
#include "media/encode.hpp"
#include "media/image_sniff.hpp"
#include "media/resample.hpp"
#include "media/thumbnail.hpp"

namespace ovik::test::reference {

using namespace ovik::media;

// Parsing happens in the constructor and pixels are decoded only in next(). The reader owns the
// canvas but not the file bytes, so the source must outlive it.
class Reader {
public:
    explicit Reader(ByteView bytes, std::uint64_t max_pixel_bytes = kMaxPixelBytes, std::size_t max_frames = SIZE_MAX);
    // Returns null after the last frame. The pointer leads to the reader's own canvas, which the
    // next call draws over, so a caller that needs two frames at once must copy.
    const Rgba* next(ApngFrameInfo const** info = nullptr);
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    std::vector<std::uint8_t> frame_png(const ApngFrameInfo& frame) const;

    ByteView bytes_;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t num_frames_ = 0, num_plays_ = 0;
    std::vector<std::uint8_t> ihdr_;
    // Whole PLTE and tRNS chunks, with length, type and CRC as found in the file, so a damaged CRC
    // reaches libpng unchanged.
    std::vector<std::span<const std::uint8_t>> shared_;
    std::vector<ApngFrameInfo> frames_;
    std::size_t next_ = 0;
    Rgba canvas_;
    // The region under a frame with dispose 2, as it was before the frame was drawn, packed in
    // rows of the frame's width.
    std::vector<std::uint8_t> saved_;
    // Index of the frame last drawn, whose dispose step waits until the next call because its
    // canvas must be shown first.
    std::optional<std::size_t> pending_dispose_;
};

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, std::span<const std::uint8_t> data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers type and data but not the length, so the start is taken after the length is
    // written.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    // crc32 takes a uInt length; a chunk is at most 2^31 - 1 bytes.
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

[[noreturn]] void damaged() { throw Error("APNG: damaged data"); }

}  // namespace

inline Reader::Reader(ByteView bytes, std::uint64_t max_pixel_bytes, std::size_t max_frames) : bytes_(bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) throw Error("not a PNG");
    bool seen_actl = false, seen_idat = false, idat_in_frame = false;
    // A fault before the first frame damages the file; a later one ends the walk, and the
    // frames before it stay playable.
    auto fault = [&] {
        if (frames_.empty()) damaged();
    };
    std::size_t off = 8;
    while (off < bytes.size()) {
        // Length, type and CRC take 12 bytes even when a chunk is empty.
        if (bytes.size() - off < 12) {
            fault();
            break;
        }
        const std::uint32_t len = be32(bytes.data() + off);
        // The 12 is subtracted from the remaining size, which the check above made large enough.
        // Adding it to len instead could wrap where sizes are 32 bits.
        if (len > 0x7fffffffu || bytes.size() - off - 12 < len) {
            fault();
            break;
        }
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + off + 4), 4);
        const std::span<const std::uint8_t> data = bytes.subspan(off + 8, len);
        const std::span<const std::uint8_t> whole = bytes.subspan(off, std::size_t{len} + 12);
        off += std::size_t{len} + 12;

        if (type == "IHDR") {
            // A bad or second IHDR throws even after frames were found, unlike the faults that go
            // through fault().
            if (len != 13 || !ihdr_.empty()) damaged();
            ihdr_.assign(data.begin(), data.end());
            width_ = be32(data.data());
            height_ = be32(data.data() + 4);
            // The size is checked before a canvas is allocated from it.
            if (!pixel_buffer_fits(width_, height_, max_pixel_bytes)) throw Error("picture too large to decode");
        } else if (ihdr_.empty()) {
            damaged();
        } else if (type == "acTL") {
            if (len != 8 || seen_idat || seen_actl) damaged();
            seen_actl = true;
            num_frames_ = be32(data.data());
            num_plays_ = be32(data.data() + 4);
        } else if (type == "fcTL") {
            if (len != 26 || !seen_actl) {
                fault();
                break;
            }
            // Kept frames are bounded by the caller's cap, not by how many the file holds: the
            // walk ends at the first frame past it.
            if (frames_.size() >= std::min<std::size_t>(max_frames, num_frames_)) break;
            ApngFrameInfo f;
            f.width = be32(data.data() + 4);
            f.height = be32(data.data() + 8);
            f.x = be32(data.data() + 12);
            f.y = be32(data.data() + 16);
            f.delay_num = be16(data.data() + 20);
            f.delay_den = be16(data.data() + 22);
            f.dispose = data[24];
            f.blend = data[25];
            // The sums are taken in 64 bits, since x near 2^32 plus a width would wrap to a small
            // number and pass. Later row copies rely on each frame lying inside the canvas.
            if (f.width == 0 || f.height == 0 || std::uint64_t{f.x} + f.width > width_ ||
                std::uint64_t{f.y} + f.height > height_ || f.dispose > 2 || f.blend > 1) {
                fault();
                break;
            }
            // Decided once, at the first fcTL: if no IDAT came before it, the default image is the
            // first frame, otherwise that image is left out of the animation.
            if (frames_.empty()) idat_in_frame = !seen_idat;
            frames_.push_back(std::move(f));
        } else if (type == "IDAT") {
            seen_idat = true;
            if (idat_in_frame && frames_.size() == 1) frames_.back().data.push_back(data);
        } else if (type == "fdAT") {
            // While the default image is the first frame, its data comes from IDAT, so an fdAT
            // before the second fcTL is a fault.
            if (len < 4 || frames_.empty() || (idat_in_frame && frames_.size() == 1)) {
                fault();
                break;
            }
            // The first 4 bytes are the sequence number, which is dropped without being checked;
            // the rest continues the frame's zlib stream.
            frames_.back().data.push_back(data.subspan(4));
        } else if (type == "PLTE" || type == "tRNS") {
            // Only chunks ahead of the image data are kept, because they are written before IDAT
            // in each rebuilt PNG.
            if (!seen_idat) shared_.push_back(whole);
        } else if (type == "IEND") {
            break;
        }
    }
    if (!seen_actl) throw Error("not an animated PNG");
}

// Bit depth, colour type and the rest of the header are kept; only width and height are replaced,
// big-endian. A width of 300 becomes the bytes 0, 0, 1, 44.
inline std::vector<std::uint8_t> Reader::frame_png(const ApngFrameInfo& frame) const {
    std::vector<std::uint8_t> out(kPngSignature, kPngSignature + 8);
    std::vector<std::uint8_t> ihdr = ihdr_;
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(frame.width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(frame.height >> (24 - 8 * i));
    }
    put_chunk(out, "IHDR", ihdr);
    for (auto chunk : shared_) out.insert(out.end(), chunk.begin(), chunk.end());
    // One IDAT per piece, with a fresh CRC; a decoder joins the pieces back into one stream.
    for (auto piece : frame.data) put_chunk(out, "IDAT", piece);
    put_chunk(out, "IEND", {});
    return out;
}

inline const Rgba* Reader::next(ApngFrameInfo const** info) {
    if (next_ >= frames_.size()) return nullptr;
    // The index moves on before anything can throw, so a failed frame is not tried again.
    const std::size_t index = next_++;
    const ApngFrameInfo& f = frames_[index];
    if (f.data.empty()) throw Error("APNG: a frame has no data");

    if (canvas_.pixels.empty()) {
        canvas_.width = width_;
        canvas_.height = height_;
        canvas_.pixels.assign(std::size_t{width_} * height_ * 4, 0);
    }
    const std::size_t cstride = std::size_t{width_} * 4;

    // What the previous frame asked to leave behind once it had been shown.
    if (pending_dispose_) {
        const ApngFrameInfo& p = frames_[*pending_dispose_];
        const std::size_t pstride = std::size_t{p.width} * 4;
        // Nothing is saved for the first frame, so its "restore previous" is treated as clearing
        // to transparent. This matches the index test where the region is saved.
        const std::uint8_t op = (*pending_dispose_ == 0 && p.dispose == 2) ? 1 : p.dispose;
        for (std::uint32_t y = 0; y < p.height; ++y) {
            std::uint8_t* row = canvas_.pixels.data() + (std::size_t{p.y} + y) * cstride + std::size_t{p.x} * 4;
            if (op == 1) std::memset(row, 0, pstride);
            if (op == 2) std::memcpy(row, saved_.data() + y * pstride, pstride);
        }
        pending_dispose_.reset();
    }

    // The decode comes after the previous frame's dispose step and before this frame touches the
    // canvas, so a decode error leaves none of its pixels there.
    const std::vector<std::uint8_t> png = frame_png(f);
    RgbaSink sink;
    decode_png(png, sink, DecodeOptions{});
    const Rgba pixels = sink.take();
    if (pixels.width != f.width || pixels.height != f.height) damaged();

    const std::size_t fstride = std::size_t{f.width} * 4;
    // The copy must be taken after the previous dispose and before drawing, or the restore would
    // bring back the wrong pixels.
    if (f.dispose == 2 && index != 0) {
        saved_.resize(fstride * f.height);
        for (std::uint32_t y = 0; y < f.height; ++y)
            std::memcpy(saved_.data() + y * fstride,
                        canvas_.pixels.data() + (std::size_t{f.y} + y) * cstride + std::size_t{f.x} * 4, fstride);
    }
    for (std::uint32_t y = 0; y < f.height; ++y) {
        std::uint8_t* dst = canvas_.pixels.data() + (std::size_t{f.y} + y) * cstride + std::size_t{f.x} * 4;
        const std::uint8_t* src = pixels.pixels.data() + y * fstride;
        if (f.blend == 0) {
            std::memcpy(dst, src, fstride);
            continue;
        }
        for (std::uint32_t x = 0; x < f.width; ++x, dst += 4, src += 4) {
            const std::uint32_t sa = src[3];
            if (sa == 255) {
                std::memcpy(dst, src, 4);
            } else if (sa != 0) {
                // Source-over with straight alpha, in integers scaled by 255. Colour 200 at alpha
                // 128 over 100 at alpha 255 gives fa 32640, fb 32385 and oa 65025, so the colour
                // is 150 and the alpha 255. As sa is not 0 here, oa can't be 0.
                const std::uint32_t fa = sa * 255, fb = std::uint32_t{dst[3]} * (255 - sa), oa = fa + fb;
                for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * fa + dst[c] * fb + oa / 2) / oa);
                dst[3] = static_cast<std::uint8_t>((oa + 127) / 255);
            }
        }
    }
    pending_dispose_ = index;
    if (info) *info = &f;
    return &canvas_;
}


// One entry per output pixel: where its window of source pixels starts, how many it has, and where
// its weights begin in the shared weights array.
struct Axis {
    std::vector<std::uint32_t> start, count, offset;
    std::vector<float> weights;
    std::uint32_t max_count = 0;

    // Weights are scaled to sum to 1, so flat areas keep their value. With first 4 and weights 0,
    // 0.5, 1.5, 0 the window starts at 5 and holds 0.25 and 0.75.
    void add(std::uint32_t first, const std::vector<double>& w) {
        // Trim zero weights at both ends so the window is as short as it can be.
        std::size_t lo = 0, hi = w.size();
        while (lo < hi && w[lo] <= 0.0) ++lo;
        while (hi > lo && w[hi - 1] <= 0.0) --hi;
        double sum = 0;
        for (std::size_t k = lo; k < hi; ++k) sum += w[k];
        start.push_back(first + static_cast<std::uint32_t>(lo));
        count.push_back(static_cast<std::uint32_t>(hi - lo));
        offset.push_back(static_cast<std::uint32_t>(weights.size()));
        for (std::size_t k = lo; k < hi; ++k) weights.push_back(static_cast<float>(w[k] / sum));
        max_count = std::max(max_count, static_cast<std::uint32_t>(hi - lo));
    }
};

namespace {


// Shrinking widens the triangle by the scale, while growing keeps its reach at one source pixel.
// From 4 pixels to 2, the first output is centred on 1 with reach 2 and gets weights 0.75, 0.75,
// 0.25 and 0. Pixels beyond the edge are left out, and add() makes up for them when it normalizes.
void triangle_axis(Axis& axis, std::uint32_t src, std::uint32_t dst) {
    const double scale = double(src) / dst;
    const double support = std::max(1.0, scale);
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto first = static_cast<std::int64_t>(std::floor(centre - support));
        const auto last = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t lo = std::max<std::int64_t>(first, 0);
        const std::int64_t hi = std::min<std::int64_t>(last, std::int64_t{src} - 1);
        w.clear();
        for (std::int64_t j = lo; j <= hi; ++j) w.push_back(std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support)));
        axis.add(static_cast<std::uint32_t>(lo), w);
    }
}

// Each source pixel weighs as much as the output pixel covers of it. From 5 pixels to 2, the first
// output spans 0 to 2.5 and gets 1, 1, 0.5, which become 0.4, 0.4, 0.2.
void area_axis(Axis& axis, std::uint32_t src, std::uint32_t dst) {
    if (dst >= src) return triangle_axis(axis, src, dst);  // growing: interpolate
    const double scale = double(src) / dst;
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        // The upper edge is held to src, since the multiplied scale may round slightly past it.
        const double lo = i * scale, hi = std::min<double>((i + 1) * scale, src);
        const auto first = static_cast<std::uint32_t>(std::floor(lo));
        const auto last = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), src);
        w.clear();
        for (std::uint32_t j = first; j < last; ++j) w.push_back(std::min<double>(hi, j + 1.0) - std::max<double>(lo, j));
        axis.add(first, w);
    }
}

inline std::unique_ptr<Axis> make_axis(Filter filter, std::uint32_t src, std::uint32_t dst) {
    auto axis = std::make_unique<Axis>();
    if (filter == Filter::Area) area_axis(*axis, src, dst);
    else triangle_axis(*axis, src, dst);
    return axis;
}

std::uint8_t to_byte(float v) {
    // Written as a negation so that NaN also gives 0 and never reaches the cast.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace


// The whole picture at once, with the arithmetic of the streaming resampler.
inline Rgba resize(const Rgba& src, std::uint32_t width, std::uint32_t height, Filter filter) {
    const auto h = make_axis(filter, src.width, width), v = make_axis(filter, src.height, height);
    // The across pass keeps floats, so rounding to bytes happens only once, after the down pass.
    // The buffer has the new width but still the old height.
    std::vector<float> across(std::size_t{width} * 4 * src.height);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* line = src.pixels.data() + std::size_t{y} * src.width * 4;
        for (std::uint32_t i = 0; i < width; ++i) {
            // All four channels, alpha included, are filtered alike, without premultiplying. Terms
            // are added in source order; float sums depend on that order, and the tests compare
            // exact bytes.
            float acc[4] = {0, 0, 0, 0};
            const float* w = h->weights.data() + h->offset[i];
            const std::uint8_t* s = line + std::size_t{h->start[i]} * 4;
            for (std::uint32_t k = 0; k < h->count[i]; ++k, s += 4)
                for (int c = 0; c < 4; ++c) acc[c] += w[k] * float(s[c]);
            std::copy(acc, acc + 4, across.data() + (std::size_t{y} * width + i) * 4);
        }
    }
    Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<float> acc(std::size_t{width} * 4);
    for (std::uint32_t i = 0; i < height; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = v->weights.data() + v->offset[i];
        for (std::uint32_t k = 0; k < v->count[i]; ++k) {
            // Whole rows are weighted and summed, so each output row needs only one row of
            // accumulators.
            const float* r = across.data() + std::size_t{v->start[i] + k} * width * 4;
            for (std::size_t x = 0; x < acc.size(); ++x) acc[x] += w[k] * r[x];
        }
        for (std::size_t x = 0; x < acc.size(); ++x) out.pixels[std::size_t{i} * width * 4 + x] = to_byte(acc[x]);
    }
    return out;
}

// The animated tile, built as before.
inline std::optional<std::vector<std::uint8_t>> anim_tile(ByteView source) {
    try {
        // The frame cap also bounds the walk, so a long file does not fill the frame list past
        // what the tile can use.
        Reader reader(source, kMaxPixelBytes, kAnimTileMaxFrames);
        const Size tile = anim_tile_size(reader.width(), reader.height());
        WebpAnimOptions options;
        options.quality = 78.0f;
        WebpAnimWriter writer(tile.width, tile.height, options);
        std::size_t frames = 0;
        std::int64_t start = 0;
        while (frames < kAnimTileMaxFrames) {
            const ApngFrameInfo* info = nullptr;
            const Rgba* canvas = nullptr;
            try {
                canvas = reader.next(&info);
            } catch (const Error&) {
                // A frame that can't be decoded ends the animation here, and the frames already
                // written still make the tile.
                break;
            }
            if (!canvas) break;
            std::uint32_t duration = apng_delay_ms(info->delay_num, info->delay_den);
            // Delays up to 20 ms all become 20, so 0 and 5 turn into 20 while 21 stays.
            if (duration < 21) duration = 20;
            if (canvas->width == tile.width && canvas->height == tile.height) writer.add(*canvas, std::int32_t(start));
            else writer.add(reference::resize(*canvas, tile.width, tile.height, Filter::Triangle), std::int32_t(start));
            ++frames;
            // After the last frame this is the end time that finish() receives. The cap keeps the
            // casts to 32 bits in range.
            start = std::min<std::int64_t>(start + duration, std::numeric_limits<std::int32_t>::max());
        }
        // A single frame is no animation, so there is no tile, the same answer as for a file the
        // reader refuses.
        if (frames < 2) return std::nullopt;
        return writer.finish(std::int32_t(start));
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace ovik::test::reference
