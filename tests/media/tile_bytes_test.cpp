// The animated tile and the resampler give the same bytes as the straightforward code they
// replaced (kept in tile_reference.hpp), on pictures chosen to reach every road through them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "media/apng.hpp"
#include "media/picture_fixtures.hpp"
#include "media/resample.hpp"
#include "media/thumbnail.hpp"
#include "media/tile_reference.hpp"

namespace ovik::media {
namespace {

using test::Bytes;

// A picture with noise in every channel, alpha included.
Rgba noisy(std::uint32_t w, std::uint32_t h, unsigned seed, bool opaque = false) {
    Rgba img = test::gradient(w, h);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>(img.pixels[i] ^ (rng() & 0x3F));
    if (opaque)
        for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
    return img;
}

TEST(TileBytes, ResizeEqualsTheChannelByChannelFilter) {
    struct Case {
        std::uint32_t sw, sh, dw, dh;
    } cases[] = {
        {640, 480, 384, 288}, {97, 61, 13, 29}, {1, 1, 7, 3},  {5, 300, 3, 1},
        {384, 384, 384, 384}, {2000, 3, 1, 1},  {33, 17, 66, 51}, {4000, 9, 384, 1},
    };
    for (const auto& c : cases)
        for (Filter f : {Filter::Triangle, Filter::Area}) {
            const Rgba src = noisy(c.sw, c.sh, c.sw * 31 + c.dh);
            EXPECT_EQ(resize(src, c.dw, c.dh, f).pixels, test::reference::resize(src, c.dw, c.dh, f).pixels)
                << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << (f == Filter::Area ? " area" : " triangle");
        }
}

// PNG chunk writing for pictures the shared APNG maker does not write.
void chunk(Bytes& out, const char* type, const Bytes& data) { test::chunk(out, type, data); }
Bytes header(std::uint32_t w, std::uint32_t h, std::uint8_t colour) {
    Bytes ihdr;
    test::put32(ihdr, w);
    test::put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, colour, 0, 0, 0});
    return ihdr;
}
Bytes control(std::uint32_t& seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y,
              std::uint8_t dispose, std::uint8_t blend) {
    Bytes f;
    test::put32(f, seq++);
    for (std::uint32_t v : {w, h, x, y}) test::put32(f, v);
    test::put16(f, 1);
    test::put16(f, 12);
    f.insert(f.end(), {dispose, blend});
    return f;
}
// Frame data as fdAT chunks of at most `piece` bytes of the zlib stream each.
void frame_data(Bytes& out, std::uint32_t& seq, const Bytes& z, std::size_t piece) {
    for (std::size_t at = 0; at < z.size(); at += piece) {
        Bytes d;
        test::put32(d, seq++);
        d.insert(d.end(), z.begin() + at, z.begin() + std::min(z.size(), at + piece));
        chunk(out, "fdAT", d);
    }
}
Bytes signature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

// A palette APNG (PLTE and tRNS shared by every frame) whose default image is not a frame, and
// whose frames come in pieces of 40 bytes.
Bytes palette_apng(bool bad_plte_crc, bool bad_trns_crc) {
    const std::uint32_t w = 23, h = 11;
    Bytes out = signature();
    chunk(out, "IHDR", header(w, h, 3));
    Bytes actl;
    test::put32(actl, 3);
    test::put32(actl, 0);
    chunk(out, "acTL", actl);
    Bytes plte, trns;
    for (int i = 0; i < 16; ++i) plte.insert(plte.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i * 9), std::uint8_t(i * 5)});
    for (int i = 0; i < 16; ++i) trns.push_back(std::uint8_t(i * 17));
    chunk(out, "PLTE", plte);
    if (bad_plte_crc) out[out.size() - 1] ^= 1;
    chunk(out, "tRNS", trns);
    if (bad_trns_crc) out[out.size() - 1] ^= 1;
    auto indices = [](std::uint32_t fw, std::uint32_t fh, int shift) {
        Bytes rows;
        for (std::uint32_t y = 0; y < fh; ++y)
            for (std::uint32_t x = 0; x < fw; ++x) rows.push_back(std::uint8_t((x + 2 * y + shift) % 16));
        return rows;
    };
    const Bytes still = indices(w, h, 7);
    chunk(out, "IDAT", test::deflate_scanlines(still.data(), h, w));
    std::uint32_t seq = 0;
    struct F {
        std::uint32_t w, h, x, y;
        std::uint8_t dispose, blend;
    } frames[] = {{w, h, 0, 0, 0, 0}, {9, 5, 3, 2, 2, 1}, {11, 7, 12, 4, 1, 1}};
    int shift = 0;
    for (const F& f : frames) {
        chunk(out, "fcTL", control(seq, f.w, f.h, f.x, f.y, f.dispose, f.blend));
        const Bytes px = indices(f.w, f.h, shift += 3);
        frame_data(out, seq, test::deflate_scanlines(px.data(), f.h, f.w), 40);
    }
    chunk(out, "IEND", {});
    return out;
}

// Flips a byte inside the zlib data of the `nth` fdAT chunk (its CRC left as it was).
Bytes spoil_fdat(Bytes apng, int nth, bool last_byte) {
    std::size_t off = 8;
    int seen = 0;
    while (off + 12 <= apng.size()) {
        const std::uint32_t len = (std::uint32_t{apng[off]} << 24) | (apng[off + 1] << 16) | (apng[off + 2] << 8) | apng[off + 3];
        if (std::string(apng.begin() + off + 4, apng.begin() + off + 8) == "fdAT" && seen++ == nth) {
            apng[off + 8 + (last_byte ? len - 1 : 4 + len / 2)] ^= 0x55;
            break;
        }
        off += len + 12;
    }
    return apng;
}

std::vector<test::ApngFrame> moving(std::uint32_t w, std::uint32_t h, int n, bool opaque) {
    std::vector<test::ApngFrame> frames;
    for (int i = 0; i < n; ++i) frames.push_back({noisy(w, h, 100 + i, opaque), 0, 0, 1, 25});
    return frames;
}

// Whole-canvas frames that each differ from the one before only here and there: a pixel in a
// corner, a short run at an edge, nothing at all, a block; laid in place and blended over.
std::vector<test::ApngFrame> touched(std::uint32_t w, std::uint32_t h) {
    Rgba img = noisy(w, h, 9, true);
    std::vector<test::ApngFrame> frames;
    auto poke = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t n, std::uint32_t m, std::uint8_t v) {
        for (std::uint32_t y = y0; y < y0 + m; ++y)
            for (std::uint32_t x = x0; x < x0 + n; ++x) img.pixels[(std::size_t{y} * w + x) * 4 + 1] = v;
    };
    auto add = [&](std::uint8_t blend) { frames.push_back({img, 0, 0, 1, 25, 0, blend}); };
    add(0);
    poke(0, 0, 1, 1, 7);
    add(0);
    poke(w - 1, h - 1, 1, 1, 9);
    add(1);
    add(0);
    poke(w - 3, 5, 3, 1, 200);
    poke(0, h / 2, 2, 1, 1);
    add(0);
    poke(w / 3, h / 4, 40, 30, 99);
    add(1);
    for (std::size_t i = 3; i < img.pixels.size(); i += 4 * 97) img.pixels[i] = 128;  // see-through
    add(1);
    return frames;
}

TEST(TileBytes, AnimatedTileEqualsTheStandalonePngRoad) {
    using test::ApngFrame;
    const Rgba canvas = noisy(41, 27, 1, true);
    const std::vector<ApngFrame> ops = {
        {canvas, 0, 0, 1, 10, 2, 0},               // the first frame's "previous" counts as clearing
        {noisy(17, 9, 2), 5, 3, 3, 0, 2, 1},       // blended, then the region restored
        {noisy(20, 20, 3), 21, 7, 1, 100, 1, 1},   // blended, then cleared
        {noisy(41, 27, 4), 0, 0, 21, 1000, 0, 1},  // blended over everything
        {noisy(1, 1, 5), 40, 26, 1, 3, 0, 0},      // one pixel in the corner
    };
    struct Case {
        const char* name;
        Bytes apng;
    } cases[] = {
        {"full frames 640x480", test::make_apng(640, 480, moving(640, 480, 3, true))},
        {"odd size, alpha", test::make_apng(97, 61, moving(97, 61, 4, false))},
        {"dispose and blend ops, partial frames", test::make_apng(41, 27, ops)},
        {"tall and thin", test::make_apng(3, 900, moving(3, 900, 2, false))},
        {"whole frames changed in places", test::make_apng(500, 300, touched(500, 300))},
        {"whole frames changed in places, tall", test::make_apng(200, 700, touched(200, 700))},
        {"one frame", test::make_apng(50, 40, moving(50, 40, 1, true))},
        {"palette, default image apart, pieces", palette_apng(false, false)},
        {"palette with a damaged PLTE", palette_apng(true, false)},
        {"palette with a damaged tRNS", palette_apng(false, true)},
        {"damaged zlib data in a later frame", spoil_fdat(test::make_apng(30, 20, moving(30, 20, 4, true)), 1, false)},
        {"damaged zlib check value", spoil_fdat(test::make_apng(30, 20, moving(30, 20, 3, true)), 1, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame by frame the canvases agree, then so do the encoded tiles.
        std::optional<ApngReader> ours;
        std::optional<test::reference::Reader> before;
        try {
            ours.emplace(c.apng);
        } catch (const Error&) {
        }
        try {
            before.emplace(c.apng);
        } catch (const Error&) {
        }
        ASSERT_EQ(ours.has_value(), before.has_value());
        for (int frame = 0; ours; ++frame) {
            const Rgba *a = nullptr, *b = nullptr;
            bool a_threw = false, b_threw = false;
            try {
                a = ours->next();
            } catch (const Error&) {
                a_threw = true;
            }
            try {
                b = before->next();
            } catch (const Error&) {
                b_threw = true;
            }
            ASSERT_EQ(a_threw, b_threw) << "frame " << frame;
            if (a_threw) break;
            ASSERT_EQ(a == nullptr, b == nullptr) << "frame " << frame;
            if (!a) break;
            ASSERT_EQ(a->pixels, b->pixels) << "frame " << frame;
        }
        EXPECT_EQ(build_anim_tile(c.apng), test::reference::anim_tile(c.apng));
    }
}

}  // namespace
}  // namespace ovik::media
