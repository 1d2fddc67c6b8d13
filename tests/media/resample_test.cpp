#include "media/resample.hpp"

#include <gtest/gtest.h>

#include "media/picture_fixtures.hpp"
#include "media/thumbnail.hpp"

namespace ovik::media {
namespace {

using test::Bytes;

// A one-row picture whose red, green, blue and alpha all hold `values`.
Rgba row_of(const std::vector<std::uint8_t>& values) {
    Rgba img{static_cast<std::uint32_t>(values.size()), 1, {}};
    for (auto v : values) img.pixels.insert(img.pixels.end(), {v, v, v, v});
    return img;
}
std::vector<int> reds(const Rgba& img) {
    std::vector<int> out;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) out.push_back(img.pixels[i]);
    return out;
}

TEST(Resample, AreaAveragesTheCoveredPixels) {
    // A 2 x 2 block becomes its mean, each channel on its own.
    Rgba block{2, 2, {10, 0, 255, 0, 20, 0, 255, 255, 30, 100, 255, 0, 40, 100, 255, 255}};
    EXPECT_EQ(resize(block, 1, 1, Filter::Area).pixels, (Bytes{25, 50, 255, 128}));
    // 3 -> 2: each target covers one and a half sources.
    EXPECT_EQ(reds(resize(row_of({0, 90, 180}), 2, 1, Filter::Area)), (std::vector<int>{30, 150}));
    // 4 x 4 of 2 x 2 blocks -> 2 x 2.
    Rgba quads = test::solid(4, 4, 0, 0, 0);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) quads.pixels[(y * 4 + x) * 4] = static_cast<std::uint8_t>((y / 2) * 2 + x / 2) * 50;
    EXPECT_EQ(reds(resize(quads, 2, 2, Filter::Area)), (std::vector<int>{0, 50, 100, 150}));
    // Growing interpolates between neighbours.
    EXPECT_EQ(reds(resize(row_of({0, 100}), 4, 1, Filter::Area)), (std::vector<int>{0, 25, 75, 100}));
}

TEST(Resample, TriangleFilter) {
    const Rgba src = test::gradient(9, 5);
    EXPECT_EQ(resize(src, 9, 5, Filter::Triangle).pixels, src.pixels);  // same size: unchanged
    EXPECT_EQ(reds(resize(row_of({0, 100}), 4, 1, Filter::Triangle)), (std::vector<int>{0, 25, 75, 100}));
    // Shrinking by 2 widens the support to 2 source pixels: (0*.75 + 40*.75 + 80*.25) / 1.75.
    EXPECT_EQ(reds(resize(row_of({0, 40, 80, 120}), 2, 1, Filter::Triangle))[0], 29);
    // A flat picture stays flat at any size.
    const Rgba flat = resize(test::solid(37, 23, 7, 77, 177, 200), 9, 8, Filter::Triangle);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 4)
        ASSERT_EQ(Bytes(flat.pixels.begin() + i, flat.pixels.begin() + i + 4), (Bytes{7, 77, 177, 200}));
}

TEST(Resample, RowsFedOneAtATimeGiveTheWholeResult) {
    const Rgba src = test::gradient(97, 61);
    ScalingSink sink(Filter::Area, [](std::uint32_t, std::uint32_t) { return Size{13, 29}; });
    sink.begin(src.width, src.height, src.width, src.height);
    for (std::uint32_t y = 0; y < src.height; ++y) sink.row(src.pixels.data() + y * src.width * 4);
    EXPECT_EQ(sink.take().pixels, resize(src, 13, 29, Filter::Area).pixels);
}

TEST(TileSize, StaticAndAnimated) {
    struct Case {
        std::uint32_t w, h;
        Size still, anim;
    } cases[] = {
        {100, 50, {384, 192}, {100, 50}},    // small: the still tile grows, the animated one does not
        {4000, 3000, {384, 288}, {384, 288}},
        {1000, 600, {384, 230}, {384, 230}},
        {5000, 1, {384, 1}, {384, 1}},       // never below 1
        {384, 384, {384, 384}, {384, 384}},
    };
    for (const auto& c : cases) {
        const Size s = static_tile_size(c.w, c.h), a = anim_tile_size(c.w, c.h);
        EXPECT_EQ(s.width, c.still.width) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.still.height) << c.w << "x" << c.h;
        EXPECT_EQ(a.width, c.anim.width) << c.w << "x" << c.h;
        EXPECT_EQ(a.height, c.anim.height) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace ovik::media
