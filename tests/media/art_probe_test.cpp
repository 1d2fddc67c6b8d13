// The art probe's grids and cover marker, and the verdict cache.
#include "media/art_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/use_future.hpp>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "media/picture_fixtures.hpp"
#include "media/vault_library.hpp"
#include "support/error_of.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Three bands: red | green (the centred square) | blue.
Rgba banded(std::uint32_t w, std::uint32_t h) {
    // The bands leave alpha as test::solid set it. At width 1000, w / 4 is 250: columns 0 to 249
    // are red, 250 to 749 green and 750 to 999 blue. With a height of 500, the green band is
    // exactly the centred square.
    Rgba img = test::solid(w, h, 0, 0, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = x < w / 4 ? 255 : 0;
            p[1] = x >= w / 4 && x < w - w / 4 ? 255 : 0;
            p[2] = x >= w - w / 4 ? 255 : 0;
        }
    return img;
}

// A PNG with a tEXt chunk of `data` after its image data.
test::Bytes with_text(const test::Bytes& png, const test::Bytes& data) {
    // The last 12 bytes of a PNG are its empty IEND chunk: length, type and CRC, four bytes each.
    // The new chunk goes in front of it, so `png` must end with IEND and nothing after it.
    test::Bytes out(png.begin(), png.end() - 12);
    test::chunk(out, "tEXt", data);
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

// The payload of a tEXt chunk: keyword, one zero byte, then the text. The default text "1" is the
// one the probe takes as a mark.
test::Bytes marker(const std::string& text = "1") {
    test::Bytes d = test::bytes_of("ovik_autocover");
    d.push_back(0);
    for (char c : text) d.push_back(static_cast<std::uint8_t>(c));
    return d;
}

TEST(ArtProbe, GridsOfAWidePicture) {
    const auto grids = art_probe_grids(test::make_png(banded(1000, 500)));
    ASSERT_TRUE(grids);
    // 288 bytes are 72 RGBA cells. The second grid's 2304 bytes are 576 cells, 24 rows of 24,
    // which is why cell 23 below is the right end of the top row.
    ASSERT_EQ(grids->first.size(), 288u);
    ASSERT_EQ(grids->second.size(), 2304u);
    for (std::size_t i = 0; i < 72; ++i) {  // the centred square is all green
        EXPECT_EQ(grids->first[i * 4 + 1], 255) << i;
        EXPECT_EQ(grids->first[i * 4], 0) << i;
    }
    EXPECT_EQ(grids->second[0], 255);                // pal's left edge is red
    EXPECT_EQ(grids->second[23 * 4 + 2], 255);       // its right edge blue
    // Bytes that are no picture give an empty result here, not an exception.
    EXPECT_FALSE(art_probe_grids(test::bytes_of("not a picture")));
}

TEST(ArtProbe, CoverMarkerPlainAndSealed) {
    test::TempFolder dir;
    vault::Vault vault;
    vault.install(test::test_key());
    const auto png = test::make_png(test::solid(6, 9, 1, 2, 3));
    struct Case {
        test::Bytes bytes;
        bool marked;
    };
    // Only the exact text "1" marks a cover: "11" shows that a matching prefix is not enough.
    // "short" is smaller than the 8-byte PNG signature.
    const std::vector<Case> cases = {
        {with_text(png, marker()), true},
        {with_text(png, marker("2")), false},
        {with_text(png, marker("11")), false},
        {png, false},
        {test::bytes_of("short"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool sealed : {false, true}) {
            // Each case is written twice, plain and sealed, under a fresh name, so no verdict
            // remembered for one path can answer for another. The failure message prints n after
            // the increment: "1" means file f0.
            const std::string path = dir / ("f" + std::to_string(n++));
            const auto bytes = sealed ? vault::seal_with_vault_key(vault, c.bytes) : c.bytes;
            core::write_atomic(path, std::span<const std::uint8_t>(bytes));
            EXPECT_EQ(art_autocover_marked(vault, path), c.marked) << n;
        }
    }
    // Sealed while the key is present and first asked about after it is wiped, so no earlier
    // verdict exists for this path. A locked file and a missing one both read as unmarked, without
    // an error.
    const std::string sealed = dir / "locked";
    core::write_atomic(sealed, std::span<const std::uint8_t>(vault::seal_with_vault_key(vault, with_text(png, marker()))));
    vault.take_and_wipe();
    EXPECT_FALSE(art_autocover_marked(vault, sealed));
    EXPECT_FALSE(art_autocover_marked(vault, dir / "missing"));
}

TEST(ArtProbe, CardsInOrderOnThePool) {
    test::VaultLibrary lib;
    fs::create_directories(lib.images_folder());
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        const std::string id = "card" + std::to_string(i);
        ids.push_back(id);
        // The id is already in the list, so a card without a picture must still get its own entry,
        // with empty px.
        if (i % 3 == 0) continue;  // no picture
        auto bytes = test::make_png(test::solid(20, 10, 10, 20, 30));
        if (i == 1) bytes = with_text(bytes, marker());
        // Sealing comes after the marker, since with_text needs the PNG's own last bytes. Card 1
        // is odd, so the marked picture stays plain; card 2 is the first sealed one.
        if (i % 2 == 0) bytes = vault::seal_with_vault_key(lib.v.vault, bytes);
        core::write_atomic(lib.images_folder() + "/" + id + ".img", std::span<const std::uint8_t>(bytes));
    }
    // Four blocking threads can finish pictures out of turn, which gives the order check below its
    // meaning.
    core::Runtime rt(core::RuntimeOptions{.io_threads = 1, .blocking_threads = 4});
    // Blocks the test's own thread until the coroutine ends; the io thread stays free to run it.
    // An exception from the probe comes out of get().
    auto run = [&](std::vector<std::string> which) {
        return boost::asio::co_spawn(rt.io_executor(), card_art_probe(rt, lib.images, lib.v.vault, std::move(which)),
                                     boost::asio::use_future)
            .get();
    };
    const auto probes = run(ids);
    ASSERT_EQ(probes.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(probes[i].id, ids[i]);
        EXPECT_EQ(probes[i].px.empty(), i % 3 == 0) << i;
        EXPECT_EQ(probes[i].cover, i == 1) << i;
    }
    EXPECT_TRUE(run({}).empty());
    lib.v.vault.take_and_wipe();
    // Without this file the probe has to go back to the sealed picture, which it can't open now.
    // Removing a file that isn't there is no error.
    fs::remove(lib.images_folder() + "/card2.thumb");
    const auto locked = run({"card2", "card1"});
    EXPECT_TRUE(locked[0].px.empty());  // sealed and no key
    EXPECT_FALSE(locked[1].px.empty());
    ImagesDir unset;
    auto failing = boost::asio::co_spawn(rt.io_executor(), card_art_probe(rt, unset, lib.v.vault, {"x"}),
                                         boost::asio::use_future);
    EXPECT_EQ(error_of([&] { failing.get(); }), "images directory is not set");
    rt.shutdown();
}

// Takes base64 text instead of a card, so the id stays empty. Valid base64 of a non-picture gives
// empty px, while "abc", which is not whole base64, throws.
TEST(ArtProbe, Bytes) {
    const auto p = art_probe_bytes(core::base64_encode(test::make_png(test::solid(4, 4, 1, 2, 3))));
    EXPECT_EQ(p.id, "");
    EXPECT_EQ(core::base64_decode_checked(p.px).size(), 288u);
    EXPECT_FALSE(p.cover);
    EXPECT_TRUE(art_probe_bytes(core::base64_encode(test::bytes_of("nope"))).px.empty());
    EXPECT_NE(error_of([&] { art_probe_bytes("abc"); }), "<no error>");
}

TEST(ArtReads, LoadSaveAndPrune) {
    test::VaultLibrary lib;
    EXPECT_TRUE(art_reads_load(lib.db).empty());  // the table is made on first use
    lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('a', 'A', '/a', 1, 1)");
    // The list holds "a" twice and the later entry wins, leaving two rows. "gone" has no card, yet
    // it is stored because the last argument is false.
    art_reads_save(lib.db, {{"a", 1, "{}"}, {"gone", 2, "x"}, {"a", 3, "later"}}, false);
    auto rows = art_reads_load(lib.db);
    EXPECT_EQ(rows.size(), 2u);
    // Nothing new to save; true drops the rows whose card does not exist, here "gone".
    art_reads_save(lib.db, {}, true);
    rows = art_reads_load(lib.db);
    ASSERT_EQ(rows.size(), 1u);
    nlohmann::ordered_json j = rows[0];
    EXPECT_EQ(j.dump(), R"({"id":"a","at":3,"read":"later"})");
    // A fractional time is refused, not rounded.
    EXPECT_NE(error_of([&] { ipc::ArgDecoder<ArtReadRow>::decode(nlohmann::json::parse(R"({"id":"a","at":1.5,"read":""})")); }),
              "<no error>");
    db::Db closed;
    EXPECT_EQ(error_of([&] { art_reads_load(closed); }), "db not initialized");
}

}  // namespace
}  // namespace ovik::media
