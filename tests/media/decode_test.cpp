// The replaced operator new below pairs with its own delete; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "media/decode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/error.hpp"
#include "media/apng.hpp"
#include "media/picture_fixtures.hpp"

// The largest single allocation since the last reset: the decoders must refuse an over-limit
// picture from its header, before they ask for its pixel buffer.
namespace {
std::atomic<std::size_t> g_largest{0};
}
void* operator new(std::size_t n) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form too, so that every allocation this program makes pairs with the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ovik::media {
namespace {

using test::Bytes;

std::string decode_error(const Bytes& bytes) {
    try {
        decode_still(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

const std::uint8_t* px(const Rgba& img, std::uint32_t x, std::uint32_t y) {
    return img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
}

TEST(Decode, EveryFormatToRgba) {
    const Rgba src = test::gradient(13, 7);
    const Rgba png = decode_still(test::make_png(src));
    EXPECT_EQ(png.pixels, src.pixels);
    EXPECT_EQ(decode_still(test::make_interlaced_png(src)).pixels, src.pixels);
    const Rgba webp = decode_still(test::make_webp(src));
    EXPECT_EQ(webp.pixels, src.pixels);

    const Rgba jpeg = decode_still(test::make_jpeg(test::solid(16, 16, 200, 100, 50), 95));
    ASSERT_EQ(jpeg.width, 16u);
    EXPECT_NEAR(px(jpeg, 5, 5)[0], 200, 4);
    EXPECT_NEAR(px(jpeg, 5, 5)[1], 100, 4);
    EXPECT_EQ(px(jpeg, 5, 5)[3], 255);

    const Rgba gif = decode_still(test::make_gif(5, 3, 2));  // first frame: colour 0
    ASSERT_EQ(gif.width, 5u);
    EXPECT_EQ(std::vector<int>(px(gif, 4, 2), px(gif, 4, 2) + 4), (std::vector<int>{200, 10, 10, 255}));

    const Rgba awebp = decode_still(test::make_anim_webp(6, 4, 3));  // first frame: (0, 0, 255)
    ASSERT_EQ(awebp.width, 6u);
    EXPECT_NEAR(px(awebp, 1, 1)[2], 255, 8);
    EXPECT_NEAR(px(awebp, 1, 1)[0], 0, 8);
}

TEST(Decode, PngColourTypesBecomeRgba) {
    // 8-bit grey.
    const Rgba grey = decode_still(test::make_raw_png(2, 1, 8, 0, {10, 250}, 2));
    EXPECT_EQ(grey.pixels, (Bytes{10, 10, 10, 255, 250, 250, 250, 255}));
    // 2-bit palette with a transparent entry.
    const Rgba pal = decode_still(test::make_raw_png(2, 1, 2, 3, {0b0001'0000}, 1, {1, 2, 3, 4, 5, 6}, {0}));
    EXPECT_EQ(pal.pixels, (Bytes{1, 2, 3, 0, 4, 5, 6, 255}));
    // 16-bit RGB.
    const Rgba deep = decode_still(test::make_raw_png(1, 1, 16, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 6));
    EXPECT_EQ(deep.pixels, (Bytes{0x12, 0x56, 0x9A, 255}));
}

TEST(Decode, RefusesOverLimitHeadersBeforeAllocating) {
    // PNG: a 40000 x 40000 header (6.4 GB of pixels) and nothing behind it.
    Bytes ihdr;
    test::put32(ihdr, 40000);
    test::put32(ihdr, 40000);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    test::chunk(png, "IHDR", ihdr);
    test::chunk(png, "IDAT", Bytes(16, 0));

    // JPEG: a quantisation table, then a baseline frame of 60000 x 60000 and its scan header.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    jpeg.insert(jpeg.end(), 64, 1);
    jpeg.insert(jpeg.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0xEA, 0x60, 0xEA, 0x60, 0x01, 0x01, 0x11, 0x00, 0xFF,
                             0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9});

    // GIF: a 65535 x 65535 logical screen.
    Bytes gif = test::bytes_of("GIF89a");
    gif.insert(gif.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0, 1, 0, 1,
                           0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});

    // WebP (lossless): 16384 x 16384, 1 GiB of pixels.
    Bytes webp = test::bytes_of("RIFF");
    const std::uint32_t bits = 16383u | (16383u << 14);
    const Bytes vp8l = {0x2F, std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16),
                        std::uint8_t(bits >> 24), 0, 0, 0, 0, 0};
    for (int s = 0; s < 32; s += 8) webp.push_back(std::uint8_t((4 + 8 + vp8l.size()) >> s));
    const Bytes tag = test::bytes_of("WEBPVP8L");
    webp.insert(webp.end(), tag.begin(), tag.end());
    for (int s = 0; s < 32; s += 8) webp.push_back(std::uint8_t(vp8l.size() >> s));
    webp.insert(webp.end(), vp8l.begin(), vp8l.end());

    const std::pair<const char*, const Bytes*> huge[] = {{"png", &png}, {"jpeg", &jpeg}, {"gif", &gif}, {"webp", &webp}};
    for (const auto& [name, bytes] : huge) {
        g_largest = 0;
        EXPECT_EQ(decode_error(*bytes), "picture too large to decode") << name;
        EXPECT_LT(g_largest.load(), std::size_t{1} << 20) << name;
    }
    g_largest = 0;
    const Bytes huge_apng = test::make_apng(40000, 40000, {});
    EXPECT_THROW(ApngReader{huge_apng}, Error);
    EXPECT_LT(g_largest.load(), std::size_t{1} << 20);

    // The limit is the caller's: 20 x 20 needs 1,600 bytes.
    DecodeOptions tight;
    tight.max_pixel_bytes = 1599;
    EXPECT_THROW(decode_still(test::make_png(test::solid(20, 20, 0, 0, 0)), tight), Error);
    tight.max_pixel_bytes = 1600;
    EXPECT_NO_THROW(decode_still(test::make_png(test::solid(20, 20, 0, 0, 0)), tight));
}

TEST(Decode, DamagedAndUnknownBytesFail) {
    Bytes png = test::make_png(test::gradient(8, 8));
    png.resize(png.size() / 2);
    EXPECT_NE(decode_error(png), "");
    EXPECT_EQ(decode_error(test::bytes_of("hello, not a picture")), "not a picture of a known format");
    EXPECT_NE(decode_error(test::bytes_of("GIF89a")), "");
}

TEST(Apng, FramesComposeWithBlendAndDispose) {
    using test::ApngFrame;
    const Rgba red = test::solid(4, 4, 255, 0, 0);
    const Rgba half_blue = test::solid(2, 2, 0, 0, 255, 128);
    const Rgba green = test::solid(2, 2, 0, 255, 0);
    std::vector<ApngFrame> frames = {
        {red, 0, 0, 1, 10, 0, 0},          // draws the canvas red, keeps it
        {half_blue, 1, 1, 1, 10, 2, 1},    // blends over red, then restores the region
        {green, 2, 2, 1, 10, 1, 0},        // copies green, then clears its region
        {test::solid(1, 1, 9, 9, 9), 0, 0, 1, 10, 0, 0},
    };
    const Bytes apng = test::make_apng(4, 4, frames);
    ApngReader reader(apng);
    EXPECT_EQ(reader.width(), 4u);
    EXPECT_EQ(reader.frame_count(), 4u);

    const Rgba* c = reader.next();
    ASSERT_TRUE(c);
    EXPECT_EQ(std::vector<int>(px(*c, 3, 3), px(*c, 3, 3) + 4), (std::vector<int>{255, 0, 0, 255}));
    c = reader.next();
    // 128/255 of blue over opaque red.
    EXPECT_EQ(std::vector<int>(px(*c, 1, 1), px(*c, 1, 1) + 4), (std::vector<int>{127, 0, 128, 255}));
    c = reader.next();  // the blue region is red again; green at (2,2)-(3,3)
    EXPECT_EQ(std::vector<int>(px(*c, 1, 1), px(*c, 1, 1) + 4), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<int>(px(*c, 3, 3), px(*c, 3, 3) + 4), (std::vector<int>{0, 255, 0, 255}));
    c = reader.next();  // green cleared to transparent
    EXPECT_EQ(std::vector<int>(px(*c, 3, 3), px(*c, 3, 3) + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>(px(*c, 0, 0), px(*c, 0, 0) + 4), (std::vector<int>{9, 9, 9, 255}));
    EXPECT_EQ(reader.next(), nullptr);

    // The still decoder sees only the default image.
    EXPECT_EQ(decode_still(apng).pixels, red.pixels);
}

TEST(Apng, RefusesWhatIsNoAnimation) {
    const Bytes still = test::make_png(test::solid(2, 2, 1, 1, 1)), gif = test::bytes_of("GIF89a");
    EXPECT_THROW(ApngReader{still}, Error);
    EXPECT_THROW(ApngReader{gif}, Error);
    // A frame that reaches past the canvas: the first damages the file, a later one ends it.
    const Bytes first_bad = test::make_apng(4, 4, {{test::solid(2, 2, 0, 0, 0), 3, 3}});
    EXPECT_THROW(ApngReader{first_bad}, Error);
    const Bytes late = test::make_apng(4, 4, {{test::solid(4, 4, 0, 0, 0)}, {test::solid(2, 2, 0, 0, 0), 3, 3}});
    EXPECT_EQ(ApngReader(late).frame_count(), 1u);
    // The caller's cap bounds what is kept.
    std::vector<test::ApngFrame> many(10, test::ApngFrame{test::solid(2, 2, 0, 0, 0)});
    const Bytes ten = test::make_apng(2, 2, many), ten_declared_three = test::make_apng(2, 2, many, 3);
    EXPECT_EQ(ApngReader(ten, kMaxPixelBytes, 4).frame_count(), 4u);
    EXPECT_EQ(ApngReader(ten_declared_three).frame_count(), 3u);  // and the declared count
}

TEST(Apng, Delays) {
    struct Case {
        std::uint16_t num, den;
        std::uint32_t ms;
    } cases[] = {{1, 100, 10}, {21, 1000, 21}, {3, 0, 30}, {1, 3, 333}, {0, 10, 0}, {65535, 1, 65'535'000}};
    for (const auto& c : cases) EXPECT_EQ(apng_delay_ms(c.num, c.den), c.ms) << c.num << "/" << c.den;
}

}  // namespace
}  // namespace ovik::media
