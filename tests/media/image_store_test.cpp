#include "media/image_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "support/temp_folder.hpp"
#include "media/image_commands.hpp"
#include "media/image_sniff.hpp"
#include "media/picture_fixtures.hpp"
#include "vault/crypto.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

using test::Bytes;
using test::TempFolder;

using test::error_of;

struct Store : ::testing::Test {
    TempFolder root;
    std::string folder = root / "images";
    ImagesDir images;
    vault::Vault vault;
    void SetUp() override {
        images.set(folder);
        vault.install(test::test_key());
    }
    // What opening a vault leaves in ImagesDir: the home images folder only while an extra
    // vault is open.
    void registry(std::optional<std::string> home, bool extra_open) {
        images.set_home(home && extra_open ? std::optional<std::string>(*home + "/images") : std::nullopt);
    }
};

TEST(DataUri, Decoding) {
    struct Case {
        const char* text;
        bool ok;
        const char* mime;
        const char* bytes;
    } cases[] = {
        {"data:image/png;base64,aGk=", true, "image/png", "hi"},
        {"data:image/png,aGk=", true, "image/png", "hi"},  // no ";base64": still base64
        {"data:;base64,aGk=", true, "", "hi"},
        {"data:text/plain;charset=x;base64,", true, "text/plain", ""},
        {"data:image/png;base64,aGk", false, "", ""},      // padding required
        {"data:image/png;base64,aG\nk=", false, "", ""},   // no line breaks
        {"DATA:image/png;base64,aGk=", false, "", ""},
        {"data:image/png;base64", false, "", ""},          // no comma
    };
    for (const auto& c : cases) {
        const auto got = data_uri_decode(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(got->first, c.mime) << c.text;
        EXPECT_EQ(test::text_of(got->second), c.bytes) << c.text;
    }
    EXPECT_EQ(data_uri_build("image/gif", test::bytes_of("hi")), "data:image/gif;base64,aGk=");
}

TEST_F(Store, SetWithEncryptionSealsAndGetOpens) {
    EXPECT_EQ(image_set(images, vault, "asset_1", "data:image/png;base64,aGVsbG8=", true), "image/png");
    const std::string file = test::read_file(folder + "/asset_1.img");
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(file.substr(0, 5), "OVIK1");
    EXPECT_EQ(file.size(), 5 + core::kSealOverhead);
    EXPECT_EQ(image_get(images, vault, "asset_1", "image/png"), "data:image/png;base64,aGVsbG8=");
    EXPECT_EQ(image_get(images, vault, "asset_1", ""), std::nullopt);  // empty MIME reads nothing
    EXPECT_EQ(image_get(images, vault, "nope", "image/png"), std::nullopt);

    vault.take_and_wipe();
    EXPECT_EQ(error_of([&] { image_get(images, vault, "asset_1", "image/png"); }), "vault is locked");
    EXPECT_EQ(error_of([&] { image_set(images, vault, "asset_2", "data:x;base64,aGk=", true); }),
              "vault is locked");
    // A plain picture stays readable while locked.
    image_set(images, vault, "asset_3", "data:x;base64,aGk=", false);
    EXPECT_EQ(test::read_file(folder + "/asset_3.img"), "hi");
    EXPECT_EQ(image_get(images, vault, "asset_3", "x"), "data:x;base64,aGk=");
}

TEST_F(Store, FailuresAndLookAlikes) {
    EXPECT_EQ(error_of([&] { image_set(images, vault, "k", "data:image/png;base64,aGk", false); }),
              "not a data: image URI");
    // A plain file that happens to begin "OVIK1" is taken as sealed and does not open.
    std::filesystem::create_directories(folder);
    test::write_file(folder + "/fake.img", "OVIK1 not really sealed at all........");
    EXPECT_EQ(error_of([&] { image_get(images, vault, "fake", "x"); }), "not an OVIK blob");
    ImagesDir unset;
    EXPECT_EQ(error_of([&] { image_get(unset, vault, "k", "x"); }), "images directory is not set");
}

TEST_F(Store, KeysShareFilesByStemAndNeverLeaveTheFolder) {
    for (const char* key : {"a/b", "a\\b", "a:b"}) {
        image_set(images, vault, key, "data:x;base64,aGk=", false);
        EXPECT_EQ(image_get(images, vault, "a_b", "x"), "data:x;base64,aGk=") << key;
    }
    image_set(images, vault, "../../escape", "data:x;base64,aGk=", false);
    EXPECT_TRUE(std::filesystem::exists(folder + "/.._.._escape.img"));
    EXPECT_FALSE(std::filesystem::exists(root / "escape.img"));
    // A NUL would cut the name short at the system call (here: onto the key's tile).
    const std::string nul_key("k.thumb\0x", 9);
    EXPECT_EQ(error_of([&] { image_set(images, vault, nul_key, "data:x;base64,aGk=", false); }),
              "image key cannot name a file");
    EXPECT_FALSE(image_file_exists(folder, nul_key));
    // The key-as-given deletion passes over keys that are paths.
    test::write_file(root / "victim.img", "x");
    images_remove(folder, {"../victim"});
    EXPECT_TRUE(std::filesystem::exists(root / "victim.img"));
}

TEST_F(Store, DeleteTakesOnlyItsThreeFamilies) {
    const char* refused[] = {"asset_", "asset_x_y", "theme_bg_0123456789abcdef01234567", "card1", "studioimg_a/b"};
    for (const char* key : refused)
        EXPECT_EQ(error_of([&] { image_delete(images, key); }), "not a card image key") << key;
    std::filesystem::create_directories(folder);
    for (const char* ext : {".img", ".thumb", ".athumb", ".nothumb"}) test::write_file(folder + "/studioimg_Ab-9" + ext, "x");
    image_delete(images, "studioimg_Ab-9");
    EXPECT_TRUE(test::names_in(folder).empty());
    image_delete(images, "mpsound_other");  // nothing there: still fine
}

TEST_F(Store, ExtraVaultPutsAccountKindsInTheHomeFolder) {
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/images");
    std::filesystem::create_directories(folder);
    registry(home, false);
    EXPECT_EQ(image_key_dir(images, "persona_1"), folder);  // the main vault is open
    registry(home, true);
    test::write_file(folder + "/persona_1.img", "x");
    EXPECT_EQ(image_key_dir(images, "persona_1"), home + "/images");  // even with a file here
    EXPECT_EQ(image_key_dir(images, "asset_9"), folder);
    test::write_file(home + "/images/asset_9.img", "x");
    EXPECT_EQ(image_key_dir(images, "asset_9"), home + "/images");
    test::write_file(folder + "/asset_9.img", "x");
    EXPECT_EQ(image_key_dir(images, "asset_9"), folder);
    registry(home, false);
    EXPECT_EQ(image_key_dir(images, "persona_1"), folder);
}

TEST_F(Store, MoveTakesPicturesAndVariantsOnly) {
    EXPECT_EQ(images_move(folder, folder), 0u);
    EXPECT_EQ(images_move(root / "missing", root / "new"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root / "new"));
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.img", "a.thumb", "b.athumb", "b.nothumb", "notes.txt"}) test::write_file(folder + "/" + name, name);
    EXPECT_EQ(images_move(folder, root / "new/deep"), 4u);
    EXPECT_EQ(test::names_in(folder), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(test::read_file(root / "new/deep/b.nothumb"), "b.nothumb");
}

TEST(ImageSniff, AnimationScans) {
    const Bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    auto png = [&](std::initializer_list<const char*> types) {
        Bytes b = sig;
        for (const char* t : types) test::chunk(b, t, Bytes(4, 0));
        return b;
    };
    EXPECT_TRUE(png_is_animated(png({"IHDR", "acTL", "IDAT"})));
    EXPECT_FALSE(png_is_animated(png({"IHDR", "IDAT", "acTL"})));
    EXPECT_FALSE(png_is_animated(Bytes(sig.begin(), sig.end())));  // under 16 bytes

    auto riff = [](std::initializer_list<std::pair<const char*, Bytes>> chunks) {
        Bytes b(12, 0);
        std::copy_n("RIFF", 4, b.begin());
        std::copy_n("WEBP", 4, b.begin() + 8);
        for (const auto& [type, payload] : chunks) {
            b.insert(b.end(), type, type + 4);
            const auto n = static_cast<std::uint32_t>(payload.size());
            for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(n >> s));
            b.insert(b.end(), payload.begin(), payload.end());
            if (n & 1) b.push_back(0);
        }
        return b;
    };
    EXPECT_FALSE(webp_is_animated(riff({{"VP8X", Bytes(10, 0)}, {"VP8 ", Bytes(3, 0)}})));
    EXPECT_TRUE(webp_is_animated(riff({{"VP8X", Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}}})));
    EXPECT_TRUE(webp_is_animated(riff({{"VP8X", Bytes(10, 0)}, {"XYZ ", Bytes(5, 0)}, {"ANMF", Bytes(2, 0)}})));
    EXPECT_TRUE(webp_is_animated(test::make_anim_webp(4, 4, 2)));
    EXPECT_FALSE(webp_is_animated(test::make_webp(test::solid(4, 4, 1, 2, 3))));

    struct Mime {
        Bytes bytes;
        const char* mime;
    } mimes[] = {
        {{0xFF, 0xD8}, "image/jpeg"},
        {{0xFF}, "application/octet-stream"},
        {{0x89, 0x50, 0x4E, 0x47}, "image/png"},
        {test::bytes_of("GIF8"), "image/gif"},
        {test::bytes_of("RIFF0000WEBP"), "image/webp"},
        {test::bytes_of("RIFF0000WEB"), "application/octet-stream"},
        {{0x01, 0x02, 0x03}, "application/octet-stream"},
    };
    for (const auto& m : mimes) EXPECT_EQ(image_mime_sniff(m.bytes), m.mime) << m.mime;
}

TEST(ImageKeys, SafetyAndListingRules) {
    struct Case {
        std::string key;
        bool safe;
    } cases[] = {
        {"asset_1", true},   {"", false},        {".hidden", false},   {"a/b", false}, {"a\\b", false},
        {"a:b", false},      {"a\x1f", false},    {"a\x7f", false},     {"a\xc2\x85", false},
        {"caf\xc3\xa9", true}, {"mpg_x", false}, {std::string(200, 'k'), true}, {std::string(201, 'k'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(image_key_is_safe(c.key), c.safe) << c.key;

    EXPECT_EQ(stored_picture_entry("a.img", 41'943'040), std::make_pair(std::string("a"), std::uint64_t{41'943'040}));
    EXPECT_EQ(stored_picture_entry("a.img", 41'943'041), std::nullopt);
    EXPECT_EQ(stored_picture_entry("mpg_a.img", 1), std::nullopt);
    EXPECT_EQ(stored_picture_entry(".a.img", 1), std::nullopt);
    EXPECT_EQ(stored_picture_entry(".img", 1), std::nullopt);
    EXPECT_EQ(stored_picture_entry("a.thumb", 1), std::nullopt);

    EXPECT_EQ(asset_key_from_uri({{"uri", "qelchat-asset://asset_ab-1"}}), "asset_ab-1");
    EXPECT_EQ(asset_key_from_uri({{"uri", "qelchat-asset://asset_"}}), std::nullopt);
    EXPECT_EQ(asset_key_from_uri({{"uri", "qelchat-asset://asset_a_b"}}), std::nullopt);
    EXPECT_EQ(asset_key_from_uri({{"uri", 3}}), std::nullopt);

    const std::string id = "0123456789abcdef0123456789ABCDEF-12";  // 36 characters
    EXPECT_EQ(vode_picture_of("chatimg_" + id + ".img", "... " + id + " ..."), "chatimg_" + id);
    EXPECT_EQ(vode_picture_of("chatimg_" + id + ".img", "nothing"), std::nullopt);
    EXPECT_EQ(vode_picture_of("chatimg_abc.img", "abc"), std::nullopt);  // too short
}

TEST_F(Store, PictureSyncReadsSafeKeysInOrder) {
    image_set(images, vault, "asset_a", "data:x;base64,aGk=", true);
    TempFolder other;
    EXPECT_EQ(missing_image_key_of(images, nlohmann::json::array({"asset_a", 1})), std::nullopt);
    EXPECT_EQ(missing_image_key_of(images, nlohmann::json::array({"asset_b"})), "asset_b");
    EXPECT_EQ(missing_image_key_of(images, nlohmann::json::array({"mpg_b"})), std::nullopt);
    SyncPicturePack pack(images, vault, {"asset_a", "a/b", "asset_b"}, {{"asset_a", {"card1", "image/png"}}});
    EXPECT_EQ(pack.next(), (nlohmann::json{{"name", "asset_a"}, {"b64", "aGk="}, {"card", "card1"}, {"mime", "image/png"}}));
    EXPECT_EQ(pack.next(), (nlohmann::json{{"name", "asset_b"}, {"missing", true}}));
    EXPECT_EQ(pack.next(), std::nullopt);
}

}  // namespace
}  // namespace ovik::media
