// Tile building against plain decoding of the same files, measured in the same run:
//   jpeg24mp: the static tile of a 6000 x 4000 JPEG vs. libjpeg-turbo decoding it at full size;
//   apng60:   the animated tile of a 60-frame 640 x 480 APNG vs. libpng decoding its 60 frames
//             as standalone PNGs holding the same compressed data.
// Prints "tile jpeg24mp: X ms, baseline: Y ms, ratio: Z" per file, and, where vipsthumbnail is
// on PATH, both as whole processes on the same JPEG file (ours: this program started again with
// "--tile FILE", which reads the file, builds the tile and writes it), median of 7 runs each
// taken in turns (after a warm-up of each), with their ratio (goal <= 0.8).
#include <benchmark/benchmark.h>

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/file_read.hpp"
#include "media/apng.hpp"
#include "media/picture_fixtures.hpp"
#include "media/thumbnail.hpp"
#include "support/bench_support.hpp"
#include "support/p50.hpp"

namespace {

using ovik::test::Bytes;
using ovik::media::Rgba;

const Bytes& jpeg24mp() {
    static const Bytes bytes = [] {
        Rgba img{6000, 4000, {}};
        img.pixels.resize(std::size_t{6000} * 4000 * 4);
        std::mt19937 rng(7);
        for (std::uint32_t y = 0; y < img.height; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x) {
                std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
                const unsigned noise = rng() & 31;
                p[0] = static_cast<std::uint8_t>((x * 200 / img.width) + noise);
                p[1] = static_cast<std::uint8_t>((y * 200 / img.height) + noise);
                p[2] = static_cast<std::uint8_t>(((x ^ y) & 0x7F) + noise);
                p[3] = 255;
            }
        return ovik::test::make_jpeg(img, 90);
    }();
    return bytes;
}

std::vector<Rgba> apng_frames() {
    std::vector<Rgba> frames;
    for (int f = 0; f < 60; ++f) {
        Rgba img = ovik::test::gradient(640, 480);
        const int cx = 60 + f * 9, cy = 240;
        for (int y = cy - 50; y < cy + 50; ++y)
            for (int x = cx - 50; x < cx + 50; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 2500) {
                    std::uint8_t* p = img.pixels.data() + (std::size_t(y) * 640 + std::size_t(x)) * 4;
                    p[0] = 250, p[1] = 220, p[2] = 30;
                }
        frames.push_back(std::move(img));
    }
    return frames;
}

const std::vector<Bytes>& apng60_as_pngs() {
    static const std::vector<Bytes> pngs = [] {
        std::vector<Bytes> out;
        for (const auto& img : apng_frames()) out.push_back(ovik::test::make_png(img));
        return out;
    }();
    return pngs;
}

// The APNG whose frames carry the very zlib streams of the standalone PNGs above, so that both
// sides inflate and unfilter the same bytes.
const Bytes& apng60() {
    static const Bytes bytes = [] {
        using namespace ovik::test;
        auto idat = [](const Bytes& png) {
            Bytes z;
            for (std::size_t off = 8; off + 12 <= png.size();) {
                const std::uint32_t len = (std::uint32_t{png[off]} << 24) | (std::uint32_t{png[off + 1]} << 16) |
                                          (std::uint32_t{png[off + 2]} << 8) | png[off + 3];
                if (std::memcmp(png.data() + off + 4, "IDAT", 4) == 0)
                    z.insert(z.end(), png.begin() + off + 8, png.begin() + off + 8 + len);
                off += std::size_t{len} + 12;
            }
            return z;
        };
        const auto& pngs = apng60_as_pngs();
        Bytes out(pngs[0].begin(), pngs[0].begin() + 33);  // signature and IHDR
        Bytes actl;
        put32(actl, static_cast<std::uint32_t>(pngs.size()));
        put32(actl, 0);
        chunk(out, "acTL", actl);
        std::uint32_t seq = 0;
        for (std::size_t i = 0; i < pngs.size(); ++i) {
            Bytes fctl;
            for (std::uint32_t v : {seq++, 640u, 480u, 0u, 0u}) put32(fctl, v);
            put16(fctl, 1);
            put16(fctl, 25);
            fctl.insert(fctl.end(), {0, 0});
            chunk(out, "fcTL", fctl);
            Bytes data;
            if (i > 0) put32(data, seq++);
            const Bytes z = idat(pngs[i]);
            data.insert(data.end(), z.begin(), z.end());
            chunk(out, i == 0 ? "IDAT" : "fdAT", data);
        }
        chunk(out, "IEND", {});
        return out;
    }();
    return bytes;
}

void full_jpeg_decode(const Bytes& bytes) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, bytes.data(), bytes.size());
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    std::vector<std::uint8_t> pixels(std::size_t{c.output_width} * c.output_height * 4);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = pixels.data() + std::size_t{c.output_scanline} * c.output_width * 4;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    benchmark::DoNotOptimize(pixels.data());
}

void png_decode(const Bytes& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
}

void BM_Jpeg24mpTile(benchmark::State& state) {
    const Bytes& src = jpeg24mp();
    for (auto _ : state) benchmark::DoNotOptimize(ovik::media::build_static_tile(src).data());
    state.counters["file_bytes"] = static_cast<double>(src.size());
}
void BM_Jpeg24mpBaseline(benchmark::State& state) {
    const Bytes& src = jpeg24mp();
    for (auto _ : state) full_jpeg_decode(src);
}
void BM_Apng60Tile(benchmark::State& state) {
    const Bytes& src = apng60();
    for (auto _ : state) {
        auto tile = ovik::media::build_anim_tile(src);
        if (!tile) state.SkipWithError("no animated tile");
        benchmark::DoNotOptimize(tile);
    }
    state.counters["file_bytes"] = static_cast<double>(src.size());
}
void BM_Apng60Baseline(benchmark::State& state) {
    const auto& pngs = apng60_as_pngs();
    for (auto _ : state)
        for (const auto& png : pngs) png_decode(png);
}

BENCHMARK(BM_Jpeg24mpTile)->Name("tile/jpeg24mp")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Jpeg24mpBaseline)->Name("baseline/jpeg24mp")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Apng60Tile)->Name("tile/apng60")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Apng60Baseline)->Name("baseline/apng60")->Unit(benchmark::kMillisecond)->MinTime(2.0);

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// vipsthumbnail and this program's tile, each a whole process on the same JPEG file.
std::pair<double, double> process_ms_pair(const char* self) {
    char dir[] = "/tmp/thumb-bench-XXXXXX";
    if (!::mkdtemp(dir)) return {-1, -1};
    const std::string in = std::string(dir) + "/in.jpg", out = std::string(dir) + "/out.png";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg24mp().data()),
                                              static_cast<std::streamsize>(jpeg24mp().size()));
    const std::string vips_cmd = "vipsthumbnail '" + in + "' --size 384 -o '" + out + "' >/dev/null 2>&1";
    const std::string ours_cmd = "'" + std::string(self) + "' --tile '" + in + "' '" + out + "' >/dev/null 2>&1";
    // The two take turns, so that a change in the machine's load falls on both alike.
    bool failed = false;
    auto run = [&failed](const std::string& cmd) { failed = failed || std::system(cmd.c_str()) != 0; };
    const auto [vips, ours] =
        ovik::bench::interleaved_p50(7, [&] { run(vips_cmd); }, [&] { run(ours_cmd); });
    std::remove(in.c_str());
    std::remove(out.c_str());
    ::rmdir(dir);
    if (failed) return {-1, -1};
    return {vips, ours};
}

// The whole-process side of the comparison: read the file as the program reads a picture (one
// read into a buffer of the file's size), build its tile, write it.
int tile_only(const char* in, const char* out) {
    Bytes src;
    if (ovik::core::read_file_errno(in, src) != 0) return 1;
    const auto tile = ovik::media::build_static_tile(src);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(tile.data()), static_cast<std::streamsize>(tile.size()));
    return tile.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--tile") return tile_only(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    // Each run that did not fail (there are no repetitions), in the time unit: ms.
    ovik::bench::RatioReporter reporter([](const ovik::bench::Run& r) -> std::optional<double> {
        if (r.error_occurred) return std::nullopt;
        return r.GetAdjustedRealTime();
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"jpeg24mp", "apng60"}) {
        const auto tile = reporter.figure(std::string("tile/") + name);
        const auto base = reporter.figure(std::string("baseline/") + name);
        if (!tile || !base) continue;
        std::printf("tile %s: %.1f ms, baseline: %.1f ms, ratio: %.2f\n", name, *tile, *base, *tile / *base);
    }
    if (on_path("vipsthumbnail")) {
        const auto [vips, ours] = process_ms_pair(argv[0]);
        if (vips > 0 && ours > 0)
            std::printf("jpeg24mp as whole processes: ours %.1f ms, vipsthumbnail %.1f ms, ratio: %.2f\n", ours, vips,
                        ours / vips);
    } else {
        std::printf("vipsthumbnail: not on PATH, no comparison\n");
    }
    benchmark::Shutdown();
    return 0;
}
