/*
 * Plays an animated PNG by composing its frames onto one RGBA canvas. The constructor walks the
 * chunks once, checks their framing and keeps views of each frame's data without decoding. Each
 * call to next() then applies the previous frame's disposal, saves the area if this frame will
 * need it back, and decodes the frame through a row sink that blends it in and notes the changed
 * pixels. Every frame builds on the canvas the earlier ones left, so they can only be produced in
 * order.
 */
#include "media/apng.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/error.hpp"
#include "media/byte_order.hpp"
#include "media/image_sniff.hpp"

namespace ovik::media {
namespace {

void set_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A chunk is length (4), type (4), data and CRC (4), and the CRC covers type and data. With 3 data
// bytes the chunk has 15, the body is 7 and the stored CRC starts at offset 11. The span must hold
// at least 12 bytes or the subtraction wraps.
bool crc_holds(std::span<const std::uint8_t> whole_chunk) {
    const std::size_t body = whole_chunk.size() - 8;  // type and data
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), whole_chunk.data() + 4, static_cast<uInt>(body));
    return be32(whole_chunk.data() + 4 + body) == static_cast<std::uint32_t>(crc);
}

[[noreturn]] void damaged() { throw Error("APNG: damaged data"); }

}  // namespace

// Widened to 32 bits before multiplying, since 65535 * 1000 does not fit 16. The result is cut,
// not rounded: 1/30 gives 33 ms, and 5/0 counts as 5/100 and gives 50 ms.
std::uint32_t apng_delay_ms(std::uint16_t num, std::uint16_t den) {
    const std::uint32_t d = den == 0 ? 100 : den;
    return std::uint32_t{num} * 1000 / d;
}

ApngReader::ApngReader(ByteView bytes, std::uint64_t max_pixel_bytes, std::size_t max_frames) : bytes_(bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) throw Error("not a PNG");
    bool seen_actl = false, seen_idat = false, idat_in_frame = false;
    // A fault before the first frame damages the file; a later one ends the walk, and the
    // frames before it stay playable.
    auto fault = [&] {
        if (frames_.empty()) damaged();
    };
    std::size_t off = 8;
    while (off < bytes.size()) {
        // 12 bytes is the smallest chunk: length, type and CRC around no data.
        if (bytes.size() - off < 12) {
            fault();
            break;
        }
        const std::uint32_t len = be32(bytes.data() + off);
        // PNG limits a length to 31 bits. Comparing against what is left avoids an overflowing
        // sum: with 20 bytes left, a length of 8 still fits and 9 does not.
        if (len > 0x7fffffffu || bytes.size() - off - 12 < len) {
            fault();
            break;
        }
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + off + 4), 4);
        const std::span<const std::uint8_t> data = bytes.subspan(off + 8, len);
        const std::span<const std::uint8_t> whole = bytes.subspan(off, std::size_t{len} + 12);
        // Moved on before the type is handled, so a `continue` below cannot read the same chunk
        // again.
        off += std::size_t{len} + 12;

        if (type == "IHDR") {
            if (len != 13 || !ihdr_.empty()) damaged();
            ihdr_.assign(data.begin(), data.end());
            width_ = be32(data.data());
            height_ = be32(data.data() + 4);
            // Checked before any canvas is allocated, since the size comes from the file.
            if (!pixel_buffer_fits(width_, height_, max_pixel_bytes)) throw Error("picture too large to decode");
        } else if (ihdr_.empty()) {
            // The frame bounds and each frame's rebuilt header depend on IHDR, so nothing may come
            // before it.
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
            // The first 4 bytes are the sequence number, which is not read.
            ApngFrameInfo f;
            f.width = be32(data.data() + 4);
            f.height = be32(data.data() + 8);
            f.x = be32(data.data() + 12);
            f.y = be32(data.data() + 16);
            f.delay_num = be16(data.data() + 20);
            f.delay_den = be16(data.data() + 22);
            f.dispose = data[24];
            f.blend = data[25];
            // The sums are 64-bit, as a 32-bit x of 4294967295 plus a width of 2 would wrap to 1
            // and pass. The sink writes rows without further bounds checks, so this test is what
            // keeps them on the canvas.
            if (f.width == 0 || f.height == 0 || std::uint64_t{f.x} + f.width > width_ ||
                std::uint64_t{f.y} + f.height > height_ || f.dispose > 2 || f.blend > 1) {
                fault();
                break;
            }
            // If the first fcTL comes before IDAT, the default image is also frame 0. Otherwise it
            // is not part of the animation and its data is skipped.
            if (frames_.empty()) idat_in_frame = !seen_idat;
            frames_.push_back(std::move(f));
        } else if (type == "IDAT") {
            seen_idat = true;
            if (idat_in_frame && frames_.size() == 1) frames_.back().data.push_back(data);
        } else if (type == "fdAT") {
            // A frame 0 that takes its data from IDAT may not have fdAT as well, and fdAT needs a
            // frame to belong to.
            if (len < 4 || frames_.empty() || (idat_in_frame && frames_.size() == 1)) {
                fault();
                break;
            }
            // Drops the sequence number, leaving the bytes that an IDAT would hold.
            frames_.back().data.push_back(data.subspan(4));
        } else if (type == "PLTE" || type == "tRNS") {
            if (seen_idat) continue;
            shared_.push_back(whole);
            // Frames are decoded without checking critical chunks' CRCs (their framing is ours),
            // so the palette's is checked here; an ancillary chunk's is left to the decoder.
            if (type == "PLTE" && !crc_holds(whole)) shared_damaged_ = true;
        } else if (type == "IEND") {
            break;
        }
    }
    // A still PNG walks through without a fault and is refused here.
    if (!seen_actl) throw Error("not an animated PNG");
}

namespace {

// Copied with memcpy because pixel addresses need not be 8-byte aligned. The values are only
// compared for equality, so byte order does not matter.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Receives a frame's rows and lays them onto the canvas with the frame's blend operation,
// noting which pixels of each row it changed.
class CanvasSink : public RowSink {
public:
    CanvasSink(Rgba& canvas, const ApngFrameInfo& frame, std::vector<RowSpan>& changed)
        : canvas_(canvas), frame_(frame), changed_(changed) {}

    // row() reads the frame's width from each source row, so a decoder reporting another size must
    // be stopped before the first row.
    void begin(std::uint32_t width, std::uint32_t height, std::uint32_t, std::uint32_t) override {
        if (width != frame_.width || height != frame_.height) damaged();
    }

    void row(const std::uint8_t* src) override {
        if (y_ >= frame_.height) return;
        const std::uint32_t cy = frame_.y + y_++;
        // For a frame at x 2, y 3 on a canvas 10 pixels wide, its first row starts at byte 3*10*4
        // + 2*4 = 128.
        std::uint8_t* dst = canvas_.pixels.data() + std::size_t{cy} * canvas_.width * 4 + std::size_t{frame_.x} * 4;
        const std::uint32_t w = frame_.width;
        // Starts as an empty run, with lo past hi, so the first changed pixel sets both ends.
        std::uint32_t lo = w, hi = 0;  // the pixels that changed
        if (frame_.blend == 0) {
            // Only the run between the first and the last differing pixel is written.
            const std::size_t bytes = std::size_t{w} * 4;
            // Besides saving work, this ensures that a differing byte exists, and the byte-wise
            // scans below rely on it to stop.
            if (std::memcmp(dst, src, bytes) == 0) return;
            std::size_t a = 0, b = bytes;
            while (a + 8 <= b && load64(dst + a) == load64(src + a)) a += 8;
            while (dst[a] == src[a]) ++a;
            while (b - a >= 8 && load64(dst + b - 8) == load64(src + b - 8)) b -= 8;
            while (dst[b - 1] == src[b - 1]) --b;
            // Widens the byte run to whole pixels: bytes 5 to 9 differ, so a is 5 and b is 10,
            // giving lo 1 and hi 3, which is pixels 1 and 2.
            lo = static_cast<std::uint32_t>(a / 4);
            hi = static_cast<std::uint32_t>((b + 3) / 4);
            std::memcpy(dst + std::size_t{lo} * 4, src + std::size_t{lo} * 4, std::size_t{hi - lo} * 4);
        } else {
            for (std::uint32_t x = 0; x < w; ++x, dst += 4, src += 4) {
                const std::uint32_t sa = src[3];
                std::uint8_t px[4];
                if (sa == 255) {
                    std::memcpy(px, src, 4);
                } else if (sa != 0) {
                    // Blends over unpremultiplied colour, with weights scaled by 255. For alpha
                    // 128 over 255, fa is 32640, fb 32385 and oa 65025, so 200 over 100 gives 150
                    // and the alpha stays 255. The source alpha is at least 1 here, so oa is not
                    // zero.
                    const std::uint32_t fa = sa * 255, fb = std::uint32_t{dst[3]} * (255 - sa), oa = fa + fb;
                    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((src[c] * fa + dst[c] * fb + oa / 2) / oa);
                    px[3] = static_cast<std::uint8_t>((oa + 127) / 255);
                } else {
                    continue;
                }
                // A blend that yields the same pixel does not widen the changed run.
                if (std::memcmp(dst, px, 4) == 0) continue;
                std::memcpy(dst, px, 4);
                lo = std::min(lo, x);
                hi = x + 1;
            }
            if (lo >= hi) return;
        }
        // The span is in canvas coordinates, hence the added frame offset.
        changed_[cy].add(frame_.x + lo, frame_.x + hi);
    }

private:
    Rgba& canvas_;
    const ApngFrameInfo& frame_;
    std::vector<RowSpan>& changed_;
    std::uint32_t y_ = 0;
};

constexpr std::uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
// Four bytes must still stand where the CRC belongs, or the next chunk would start too early.
constexpr std::uint8_t kNoCrc[4] = {};

}  // namespace

void ApngReader::decode_frame(const ApngFrameInfo& f) {
    // The frame is read as a PNG stream made of views: our signature and IHDR, the file's shared
    // chunks as they are, each data piece framed as IDAT straight from the file, and IEND. The
    // IDAT framing carries no CRC: nothing is copied or checksummed again.
    std::uint8_t head[33];
    std::memcpy(head, kPngSignature, 8);
    set_be32(head + 8, 13);
    std::memcpy(head + 12, "IHDR", 4);
    // Copying the whole payload keeps the file's bit depth, colour type and interlacing. Only the
    // two size fields are then replaced, and the CRC is made again over the 17 bytes of type and
    // payload.
    std::memcpy(head + 16, ihdr_.data(), 13);
    set_be32(head + 16, f.width);
    set_be32(head + 20, f.height);
    set_be32(head + 29, static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), head + 12, 17)));

    // Sized in full before views into it are taken, since growing it later could move the headers
    // they point to. The views of `head` are good only during this call, which is also when they
    // are decoded.
    framing_.resize(f.data.size());
    pieces_.clear();
    pieces_.push_back(ByteView(head, sizeof head));
    pieces_.insert(pieces_.end(), shared_.begin(), shared_.end());
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        set_be32(framing_[i].data(), static_cast<std::uint32_t>(f.data[i].size()));
        std::memcpy(framing_[i].data() + 4, "IDAT", 4);
        pieces_.push_back(ByteView(framing_[i].data(), 8));
        pieces_.push_back(f.data[i]);
        pieces_.push_back(ByteView(kNoCrc, 4));
    }
    pieces_.push_back(ByteView(kIend, sizeof kIend));
    CanvasSink sink(canvas_, f, changed_);
    decode_png_pieces(pieces_, sink, DecodeOptions{}, true);
}

const Rgba* ApngReader::next(ApngFrameInfo const** info) {
    if (next_ >= frames_.size()) return nullptr;
    // Counted before decoding, so a frame that throws is not tried again.
    const std::size_t index = next_++;
    const ApngFrameInfo& f = frames_[index];
    // Happens when one fcTL directly follows another, or the file ends right after one.
    if (f.data.empty()) throw Error("APNG: a frame has no data");

    // The first call starts from transparent black and reports every pixel as changed. Later calls
    // start with empty spans, so disposal and drawing together make up the difference.
    if (canvas_.pixels.empty()) {
        canvas_.width = width_;
        canvas_.height = height_;
        canvas_.pixels.assign(std::size_t{width_} * height_ * 4, 0);
        changed_.assign(height_, RowSpan{0, width_});
    } else {
        changed_.assign(height_, RowSpan{});
    }
    const std::size_t cstride = std::size_t{width_} * 4;

    // What the previous frame asked to leave behind once it had been shown.
    if (pending_dispose_) {
        const ApngFrameInfo& p = frames_[*pending_dispose_];
        const std::size_t pstride = std::size_t{p.width} * 4;
        // Frame 0 has no earlier canvas to go back to and none is saved for it, so "previous" is
        // handled as a clear to transparent.
        const std::uint8_t op = (*pending_dispose_ == 0 && p.dispose == 2) ? 1 : p.dispose;
        for (std::uint32_t y = 0; y < p.height; ++y) {
            std::uint8_t* row = canvas_.pixels.data() + (std::size_t{p.y} + y) * cstride + std::size_t{p.x} * 4;
            if (op == 1) std::memset(row, 0, pstride);
            if (op == 2) std::memcpy(row, saved_.data() + y * pstride, pstride);
            if (op != 0) changed_[p.y + y].add(p.x, p.x + p.width);
        }
        pending_dispose_.reset();
    }

    const std::size_t fstride = std::size_t{f.width} * 4;
    // Taken after the previous frame's disposal and before this one is drawn. Rows are packed
    // without the canvas stride: a 10 by 4 frame saves 160 bytes.
    if (f.dispose == 2 && index != 0) {
        saved_.resize(fstride * f.height);
        for (std::uint32_t y = 0; y < f.height; ++y)
            std::memcpy(saved_.data() + y * fstride,
                        canvas_.pixels.data() + (std::size_t{f.y} + y) * cstride + std::size_t{f.x} * 4, fstride);
    }
    if (shared_damaged_) damaged();
    decode_frame(f);
    // Disposal waits for the next call, so the caller sees this frame complete. The returned
    // canvas is the reader's own and is drawn over by that call.
    pending_dispose_ = index;
    if (info) *info = &f;
    return &canvas_;
}

}  // namespace ovik::media
