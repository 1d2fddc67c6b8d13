/*
 * Checks how a request for a picture is parsed, answered and cached on disk. The fixture stores
 * pictures in a temporary folder, calls the handler directly and compares the answer with the
 * files left behind: ".img" is the picture, ".thumb" and ".athumb" its static and animated tiles,
 * ".nothumb" the mark of one that cannot be decoded. Several tests ask twice, because the first
 * request may write a file that the second is answered from. The key has to be installed before a
 * sealed picture is stored, and wiping it later plays the locked vault.
 */
#include "media/ovik_img.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.hpp"
#include "media/image_commands.hpp"
#include "media/image_store.hpp"
#include "media/picture_fixtures.hpp"
#include "media/placeholder.hpp"
#include "media/thumbnail.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// Names are compared exactly, case included. "(none)" tells a header that is absent from one that
// is empty.
std::string header(const platform::SchemeResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "(none)";
}

// `folder` is built from `root`, so `root` must stay declared before it. `wanted` gathers the keys
// the handler reports as missing and keeps growing over all requests of a test.
struct Scheme : ::testing::Test {
    test::TempFolder root;
    std::string folder = root / "images";
    ImagesDir images;
    vault::Vault vault;
    std::vector<std::string> wanted;

    void SetUp() override {
        images.set(folder);
        vault.install(test::test_key());
        fs::create_directories(folder);
    }

    // Stores `bytes` under `key`, sealed unless `plain`.
    void store(const std::string& key, const Bytes& bytes, bool plain = false) {
        // The data URI declares the meaningless type "x", so the content types expected below can
        // only come from the picture's bytes.
        image_set(images, vault, key, data_uri_build("x", bytes), !plain);
    }

    platform::SchemeResponse get(const std::string& path, const std::string& query = "") {
        platform::SchemeRequest req;
        req.method = "GET";
        req.raw_path = path;
        req.raw_query = query;
        int answers = 0;
        platform::SchemeResponse out;
        // The handler must answer exactly once and before it returns: the callbacks refer to
        // locals of this call, and `out` is read straight after it.
        image_scheme_handle(images, vault, req, [&](platform::SchemeResponse r) {
            ++answers;
            out = std::move(r);
        }, [&](const std::string& key) { wanted.push_back(key); });
        EXPECT_EQ(answers, 1);
        return out;
    }

    // False for a missing file as well as for one without the sealed header, so it cannot tell the
    // two apart.
    bool sealed_file(const std::string& name) {
        if (!fs::exists(folder + "/" + name)) return false;
        return test::read_file(folder + "/" + name).starts_with("OVIK1");
    }
};

// All leading slashes are dropped and percent escapes stay as they are. "thumb=10" also turns the
// tile on, since what follows "thumb=1" is not looked at.
TEST(SchemeParse, KeyAndOptions) {
    struct Case {
        const char* path;
        const char* query;
        const char* key;
        bool thumb, anim;
    } cases[] = {
        {"/abc", "thumb=1", "abc", true, false},
        {"//abc", "", "abc", false, false},
        {"", "", "", false, false},
        {"/a%20b", "v=3&thumb=1&anim=1", "a%20b", true, true},
        {"/k", "thumb=10", "k", true, false},
        {"/k", "anim=1", "k", false, true},
    };
    for (const auto& c : cases) {
        const auto r = image_scheme_parse(c.path, c.query);
        EXPECT_EQ(r.key, c.key) << c.path;
        EXPECT_EQ(r.thumb, c.thumb) << c.query;
        EXPECT_EQ(r.anim, c.anim) << c.query;
    }
    // A shell that kept only decoded parts still gives the options.
    platform::SchemeRequest decoded;
    decoded.path = "card1";
    decoded.query = {{"thumb", "1"}, {"v", "2"}};
    EXPECT_EQ(image_scheme_parse(decoded).key, "card1");
    EXPECT_TRUE(image_scheme_parse(decoded).thumb);
}

TEST_F(Scheme, StaticTileIsBuiltSealedAndThenServedFromTheStore) {
    store("card1", test::make_jpeg(test::gradient(1000, 500)));
    auto r = get("/card1", "thumb=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(header(r, "Cache-Control"), "max-age=300");
    EXPECT_EQ(header(r, "Cross-Origin-Resource-Policy"), "cross-origin");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    const Rgba tile = decode_still(r.body);
    // The longer side becomes 384: 1000 x 500 scales by 0.384 to 384 x 192.
    EXPECT_EQ(tile.width, 384u);
    EXPECT_EQ(tile.height, 192u);
    // The tile of a sealed picture is sealed as well, and a static request leaves no animated
    // tile.
    EXPECT_TRUE(sealed_file("card1.thumb"));
    EXPECT_FALSE(fs::exists(folder + "/card1.athumb"));

    fs::remove(folder + "/card1.img");  // the tile alone now answers
    r = get("/card1", "thumb=1");
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(decode_still(r.body).width, 384u);

    // A small picture is enlarged until its longer side is 384.
    store("small", test::make_png(test::gradient(100, 50)));
    // 100 x 50 grows by 3.84 to 384 x 192.
    EXPECT_EQ(decode_still(get("/small", "thumb=1").body).height, 192u);
    // Without the option the picture itself is served.
    store("plain", test::make_png(test::gradient(10, 10)));
    r = get("/plain");
    // The same gradient encodes to the same bytes again, so this proves that the stored picture
    // comes back unchanged.
    EXPECT_EQ(r.body, test::make_png(test::gradient(10, 10)));
    EXPECT_EQ(r.content_type, "image/png");
}

TEST_F(Scheme, AnimatedPngGetsAnAnimatedTile) {
    std::vector<test::ApngFrame> frames;
    for (int i = 0; i < 3; ++i) frames.push_back({test::solid(100, 50, std::uint8_t(80 * i), 0, 0)});
    frames[1].delay_num = 1, frames[1].delay_den = 100;  // 10 ms plays 20
    const Bytes apng = test::make_apng(100, 50, frames);
    store("anim", apng);

    auto r = get("/anim", "v=3&thumb=1&anim=1");
    EXPECT_EQ(r.content_type, "image/webp");
    const auto info = test::anim_info(r.body);
    EXPECT_EQ(info.width, 100u);  // never enlarged
    EXPECT_EQ(info.height, 50u);
    EXPECT_EQ(info.frames, 3u);
    // Frames last 1/10 s by default, so they end at 100, 100 + 20 = 120 and 120 + 100 = 220 ms.
    EXPECT_EQ(info.end_times, (std::vector<int>{100, 120, 220}));  // the last frame plays in full
    EXPECT_TRUE(sealed_file("anim.athumb"));
    EXPECT_FALSE(fs::exists(folder + "/anim.thumb"));
    EXPECT_EQ(get("/anim", "thumb=1&anim=1").body, r.body);  // from the stored tile

    EXPECT_EQ(get("/anim", "anim=1").body, apng);  // no thumb: the source itself
    EXPECT_EQ(get("/anim", "thumb=1").content_type, "image/png");

    // One frame is no animation: the static tile.
    store("one", test::make_apng(10, 10, {{test::solid(10, 10, 1, 2, 3)}}));
    EXPECT_EQ(get("/one", "thumb=1&anim=1").content_type, "image/png");
    EXPECT_FALSE(fs::exists(folder + "/one.athumb"));
    // A still picture asked for with both options: its static tile, no animated one.
    store("gif", test::make_gif(8, 8, 2));
    // The GIF has two frames, yet the handler treats it as a still picture.
    r = get("/gif", "thumb=1&anim=1");
    EXPECT_EQ(r.content_type, "image/png");
    // 200 is the red of colour index 0, which make_gif draws in frame 0; frame 1 would give 10. A
    // flat colour survives the enlargement.
    EXPECT_EQ(decode_still(r.body).pixels[0], 200);  // the first frame's colour
    EXPECT_FALSE(fs::exists(folder + "/gif.athumb"));
}

TEST_F(Scheme, AnimatedTileFrameRules) {
    // 500 frames: the tile keeps 120, each with its duration, the delays by their rules.
    std::vector<test::ApngFrame> frames;
    // Neighbouring frames differ in colour, because a WebP encoder may merge equal frames and
    // upset the count.
    for (int i = 0; i < 500; ++i) frames.push_back({test::solid(4, 4, std::uint8_t(i), std::uint8_t(i * 7), 0)});
    // 21/1000 s is 21 ms. A denominator of 0 counts as 100, so 3/0 is 30 ms. 1/3 s is cut to 333
    // ms. The ends are thus 21, 21 + 30 = 51 and 51 + 333 = 384.
    const std::pair<std::uint16_t, std::uint16_t> delays[] = {{21, 1000}, {3, 0}, {1, 3}};
    for (int i = 0; i < 3; ++i) frames[i].delay_num = delays[i].first, frames[i].delay_den = delays[i].second;
    const auto tile = build_anim_tile(test::make_apng(4, 4, frames));
    ASSERT_TRUE(tile);
    const auto info = test::anim_info(*tile);
    ASSERT_EQ(info.frames, 120u);
    EXPECT_EQ(info.end_times[0], 21);
    EXPECT_EQ(info.end_times[1], 51);
    EXPECT_EQ(info.end_times[2], 384);
    // The other 117 of the 120 frames kept last 100 ms each, so the tile ends at 12084 ms; frames
    // past the limit add no time.
    EXPECT_EQ(info.end_times.back(), 384 + 117 * 100);

    // A file cut inside its fourth frame still animates its first three.
    std::vector<test::ApngFrame> four(frames.begin() + 3, frames.begin() + 7);
    Bytes cut = test::make_apng(4, 4, four);
    // The closing IEND chunk takes 12 bytes (length, type and checksum), so the other 8 come off
    // the last frame: its 4 checksum bytes and 4 of its data.
    cut.resize(cut.size() - 20);
    const auto partial = build_anim_tile(cut);
    ASSERT_TRUE(partial);
    EXPECT_EQ(test::anim_info(*partial).end_times, (std::vector<int>{100, 200, 300}));
}

TEST_F(Scheme, AnimatedWebpIsServedWholeUpToThreeMiB) {
    Bytes webp = test::make_anim_webp(16, 16, 3);
    webp.resize(kServeAnimWebpMaxBytes, 0);  // trailing bytes past the RIFF size
    store("aw", webp);
    auto r = get("/aw", "thumb=1&anim=1");
    EXPECT_EQ(r.content_type, "image/webp");
    EXPECT_EQ(r.body, webp);

    // One byte over the limit is enough to get a static tile, with the 16 x 16 picture enlarged to
    // 384; exactly at the limit the file was still served whole.
    webp.push_back(0);
    store("aw2", webp);
    r = get("/aw2", "thumb=1&anim=1");
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(decode_still(r.body).width, 384u);
}

TEST_F(Scheme, UndecodablePictureIsServedItselfAndMarked) {
    store("junk", test::bytes_of("\x01\x02 not a picture"));
    // The first request finds that the picture cannot be decoded and leaves the marker, the second
    // one meets the marker; both must answer alike.
    for (int i = 0; i < 2; ++i) {
        const auto r = get("/junk", "thumb=1");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/octet-stream");
        EXPECT_EQ(test::text_of(r.body), "\x01\x02 not a picture");
    }
    // The marker is an empty file: its presence alone carries the message.
    EXPECT_EQ(fs::file_size(folder + "/junk.nothumb"), 0u);
    EXPECT_FALSE(fs::exists(folder + "/junk.thumb"));
    EXPECT_EQ(image_thumb_read(vault, folder, "junk"), std::nullopt);
    EXPECT_EQ(image_thumb_read(vault, folder, "absent"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder + "/absent.nothumb"));  // a missing picture earns no marker
}

TEST_F(Scheme, MissingPicturesAndALockedVault) {
    auto r = get("/nothing", "thumb=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/webp");
    // The placeholder must not be cached, or it would go on showing after the real picture is
    // stored. A found tile may be kept for 300 seconds.
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(r.body, placeholder_picture());
    const Rgba ph = decode_still(r.body);
    EXPECT_EQ(ph.width, 600u);
    EXPECT_EQ(ph.height, 900u);
    EXPECT_EQ(ph.pixels[3], 0);  // transparent corner

    r = get("/theme_bg_0123456789abcdef01234567");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.content_type, "");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    // Both misses are noted, in the order of the requests, whether they were answered with the
    // placeholder or with 404.
    EXPECT_EQ(wanted, (std::vector<std::string>{"nothing", "theme_bg_0123456789abcdef01234567"}));

    store("sealed", test::make_png(test::gradient(20, 20)));
    store("open", test::make_png(test::gradient(20, 20)), true);
    // Without the key the sealed picture cannot be read and gets the placeholder, while the plain
    // one can still be turned into a tile.
    vault.take_and_wipe();
    EXPECT_EQ(get("/sealed", "thumb=1").body, placeholder_picture());
    r = get("/open", "thumb=1");
    EXPECT_EQ(r.content_type, "image/png");  // answered, but not kept
    EXPECT_FALSE(fs::exists(folder + "/open.thumb"));

    // Before any vault database is open nothing is noted as wanted.
    wanted.clear();
    // This ImagesDir was never given a folder, so the handler has nowhere to look and must still
    // answer.
    ImagesDir unset;
    platform::SchemeRequest req;
    req.raw_path = "/card";
    platform::SchemeResponse out;
    image_scheme_handle(unset, vault, req, [&](platform::SchemeResponse x) { out = std::move(x); },
                        [&](const std::string& k) { wanted.push_back(k); });
    EXPECT_EQ(out.body, placeholder_picture());
    EXPECT_TRUE(wanted.empty());
}

TEST_F(Scheme, KeysNameTheirStemFiles) {
    // "/" and ":" both become "_" in file names, for the picture and its tile alike, while "%" is
    // kept.
    store("a/b:c", test::make_png(test::gradient(8, 8)));
    EXPECT_TRUE(fs::exists(folder + "/a_b_c.img"));
    EXPECT_EQ(get("/a/b:c", "thumb=1").content_type, "image/png");
    EXPECT_TRUE(fs::exists(folder + "/a_b_c.thumb"));
    store("a%20b", test::make_png(test::gradient(8, 8)));
    EXPECT_TRUE(fs::exists(folder + "/a%20b.img"));
    EXPECT_EQ(get("/a%20b").status, 200);
    // Status 200 alone proves nothing here, since a missing picture gets it too. "%20" is decoded
    // neither when storing nor when asking, so both name the same file.
    EXPECT_NE(get("/a%20b").body, placeholder_picture());
}

}  // namespace
}  // namespace ovik::media
