// A card's own art: reading it back as a data URI.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/crypto.hpp"
#include "core/file_read.hpp"
#include "media/image_store.hpp"
#include "media/picture_fixtures.hpp"
#include "storage/settings_store.hpp"
#include "storage/card_art.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::error_of;

namespace {

// Checks how a card's picture is read, written, cleared and marked as animated, using a keyed
// library in a temporary folder. The row holds the picture's mime type and a .img file holds its
// bytes, so the helpers set up or inspect each half alone and can make the two disagree. `Art`
// plants files directly and reads through card_image_get, while `ArtSet` adds the path through
// card_image_set. A card has to be saved before its art can be set, and sealed pictures can be
// read only while the vault still holds its key.
struct Art : test::CardShelf {
    void picture(const std::string& stem, const std::string& bytes, bool sealed) {
        std::filesystem::create_directories(images_folder());
        std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
        // The file name is the same for sealed and plain bytes and `get` passes no flag, so the
        // reader has to tell them apart by content.
        if (sealed) b = vault::seal_with_vault_key(v.vault, b);
        core::write_atomic(images_folder() + "/" + stem + ".img", std::span<const std::uint8_t>(b));
    }
    std::optional<std::string> get(const std::string& id) { return card_image_get(images, v.vault, db, id); }
};

}  // namespace

TEST(CardImageGet, RowDecidesAndFileIsOpened) {
    Art s;
    s.save(card("plain", "P"));
    s.save(card("sealed", "S"));
    s.save(card("none", "N"));
    s.save(card("gone", "G"));
    // The colon cannot stay in the file name: the picture for "a:b" is looked up as a_b.img, which
    // is why the file below is planted under that stem.
    s.save(card("a:b", "Colon"));
    // The saved documents bring no picture, so the rows are given a mime type by hand. "gone" gets
    // a type but no file, the reverse of "none".
    s.exec("UPDATE cards SET image='image/png' WHERE id IN ('plain', 'sealed', 'gone', 'a:b');"
           "UPDATE cards SET image=NULL WHERE id='none'");
    s.picture("plain", "abc", false);
    s.picture("sealed", "xyz", true);
    s.picture("none", "abc", false);  // a file, but the row names no picture
    s.picture("a_b", "q", false);
    // "abc" is exactly three bytes and encodes to four characters without padding; the single byte
    // "q" below needs two "=" signs.
    EXPECT_EQ(s.get("plain"), "data:image/png;base64,YWJj");
    EXPECT_EQ(s.get("sealed"), "data:image/png;base64,eHl6");
    EXPECT_EQ(s.get("a:b"), "data:image/png;base64,cQ==");
    EXPECT_EQ(s.get("none"), std::nullopt);
    EXPECT_EQ(s.get("gone"), std::nullopt);
    EXPECT_EQ(s.get("no-row"), std::nullopt);
    s.lock_vault();
    // A sealed picture in a locked vault is an error, not nullopt, so a caller cannot mistake it
    // for a card without art.
    EXPECT_EQ(error_of([&] { s.get("sealed"); }), "vault is locked");
    // A directory that was never set also throws, whereas a missing file in a known directory only
    // gives nullopt.
    media::ImagesDir unset;
    EXPECT_EQ(error_of([&] { card_image_get(unset, s.v.vault, s.db, "plain"); }), "images directory is not set");
}

namespace {

std::string uri(const std::string& mime, const media::Bytes& bytes) { return media::data_uri_build(mime, bytes); }

struct ArtSet : Art {
    // The still and the first frame of the animated PNG have the same pixels, so what sets them
    // apart is the animation and not the picture.
    media::Bytes still = test::make_png(test::solid(2, 2, 1, 2, 3));
    media::Bytes apng = test::make_apng(2, 2, {{test::solid(2, 2, 1, 2, 3)}, {test::solid(2, 2, 3, 2, 1)}});
    media::Bytes awebp = test::make_anim_webp(2, 2, 2);

    // The last two parameters are in the opposite order to card_image_set, which takes `encrypt`
    // before `user`. Swapping them compiles, since both are bool.
    std::optional<std::string> set(const std::string& id, const std::string& data_uri, bool user = false,
                                   bool encrypt = false) {
        return card_image_set(images, v.vault, db, id, data_uri, encrypt, user);
    }
    std::string mime(const std::string& id) {
        auto conn = db.lock();
        // NULL reads as "-", which no mime type equals, so a row without a picture shows up
        // clearly in a comparison.
        auto stmt = conn->prepare("SELECT IFNULL(image, '-') FROM cards WHERE id=?1");
        stmt.bind_all(id).query_row();
        return stmt.get_text(0);
    }
    void auto_tags(const std::string& json) { storage::settings_write(db, v.vault, "edit_auto_tags", json); }
    // The `imported_from` object is what makes the card count as imported; a card saved without it
    // never earns the automatic tag.
    void imported(const std::string& id, nlohmann::json tags = nlohmann::json::array()) {
        auto doc = card(id, id);
        doc["imported_from"] = {{"source", "file"}};
        doc["org"] = {{"tags", tags}};
        save(doc);
    }
    std::string tags(const std::string& id) {
        auto conn = db.lock();
        auto stmt = conn->prepare("SELECT tags FROM cards WHERE id=?1");
        stmt.bind_all(id).query_row();
        return stmt.get_text(0);
    }
};

}  // namespace

TEST(CardImageSet, MimeRecordedForTheRow) {
    ArtSet s;
    s.save(card("c", "C"));
    struct Case {
        std::string uri_mime;
        media::Bytes bytes;
        std::string row;
    };
    // The bytes can override the declared type. An animated PNG declared as PNG, in any letter
    // case, becomes image/apng, but declared as WebP it stays image/webp. An animated WebP becomes
    // image/awebp even when declared as GIF. Three bytes of no known format keep the declared
    // type.
    const std::vector<Case> cases = {
        {"image/png", s.still, "image/png"},   {"image/png", s.apng, "image/apng"},
        {"IMAGE/PNG", s.apng, "image/apng"},   {"image/webp", s.apng, "image/webp"},
        {"image/webp", s.awebp, "image/awebp"}, {"image/gif", s.awebp, "image/awebp"},
        {"image/jpeg", {1, 2, 3}, "image/jpeg"},
    };
    for (const auto& c : cases) {
        // No tag comes back because `user` is false and the card was not imported.
        EXPECT_EQ(s.set("c", uri(c.uri_mime, c.bytes)), std::nullopt);
        EXPECT_EQ(s.mime("c"), c.row) << c.uri_mime;
    }
    // The JPEG case ran last, and each set replaces the picture before it, so its three bytes are
    // what remains.
    EXPECT_EQ(s.get("c"), uri("image/jpeg", {1, 2, 3}));
    s.set("c", uri("image/png", s.still), false, true);
    // The file on disk is sealed, yet the read below gives back the plain bytes with the type
    // taken before sealing.
    EXPECT_TRUE(core::looks_sealed(core::read_file(s.images_folder() + "/c.img")));
    EXPECT_EQ(s.get("c"), uri("image/png", s.still));
}

TEST(CardImageSet, RefusalsWriteNothing) {
    ArtSet s;
    EXPECT_EQ(error_of([&] { s.set("ghost", uri("image/png", s.still)); }), "card no longer exists");
    // The row is checked before anything is written, otherwise a picture would be left with no
    // card to own it.
    EXPECT_FALSE(std::filesystem::exists(s.images_folder() + "/ghost.img"));
    s.save(card("c", "C"));
    EXPECT_EQ(error_of([&] { s.set("c", "image/png;base64,AAAA"); }), "not a data: image URI");
    s.lock_vault();
    // Sealing needs the key, so this fails before the row is touched, and the type is still "-"
    // afterwards.
    EXPECT_EQ(error_of([&] { s.set("c", uri("image/png", s.still), false, true); }), "vault is locked");
    EXPECT_EQ(s.mime("c"), "-");
}

TEST(CardImageSet, AutomaticTagOnReplacedArtOfAnImportedCard) {
    struct Case {
        std::string setting;
        bool imported;
        bool had_art;
        bool user;
        std::optional<std::string> tag;
    };
    // The comma turns into a space, runs of spaces shrink to one and the ends are trimmed, giving
    // "two words".
    const std::string on = R"({"image": {"on": true, "tag": " two ,  words  "}})";
    // A tag that is blank after cleaning, or not given, falls back to "new art". The switch must
    // be a real boolean: 1 does not turn it on. A tag the card already has is not reported again.
    const std::vector<Case> cases = {
        {on, true, true, true, "two words"},
        {on, true, false, true, std::nullopt},  // a first picture never earns it
        {on, false, true, true, std::nullopt},  // made here, not imported
        {on, true, true, false, std::nullopt},  // an import or restore, not a person
        {R"({"image": {"on": true, "tag": " , "}})", true, true, true, "new art"},
        {R"({"image": {"on": true}})", true, true, true, "new art"},
        {R"({"image": {"on": 1, "tag": "x"}})", true, true, true, std::nullopt},
        {R"({"image": {"on": true, "tag": "old"}})", true, true, true, std::nullopt},  // already there
    };
    for (const auto& c : cases) {
        ArtSet s;
        s.auto_tags(c.setting);
        if (c.imported) {
            s.imported("c", {"old"});
        } else {
            s.save(card("c", "C"));
        }
        // This first set passes `user` as false, so it only provides art to replace and earns no
        // tag itself.
        if (c.had_art) s.set("c", uri("image/png", s.still));
        EXPECT_EQ(s.set("c", uri("image/png", s.still), c.user), c.tag) << c.setting;
        if (c.tag) {
            // The new tag goes after the existing one: "old" becomes "old,two words".
            EXPECT_EQ(s.tags("c"), "old," + *c.tag);
        }
    }
}

TEST(CardImageClear, ArtGoesRowForgetsIt) {
    ArtSet s;
    s.save(card("a:b", "C"));
    s.set("a:b", uri("image/png", s.still));
    // This overwrites the file that `set` just wrote, because both names come down to a_b.img.
    s.picture("a_b", "x", false);
    core::write_atomic(s.images_folder() + "/a_b.thumb", std::string_view("t"));
    card_image_clear(s.images, s.v.vault, s.db, "a:b");
    EXPECT_EQ(s.mime("a:b"), "-");
    EXPECT_FALSE(std::filesystem::exists(s.images_folder() + "/a_b.img"));
    EXPECT_FALSE(std::filesystem::exists(s.images_folder() + "/a_b.thumb"));
    // Ids without a row that another kind's picture could carry are left alone.
    for (const std::string& id : {"chatimg_" + std::string(32, 'a'), std::string("theme_bg_x")}) {
        s.picture(id, "x", false);
        card_image_clear(s.images, s.v.vault, s.db, id);
        EXPECT_TRUE(std::filesystem::exists(s.images_folder() + "/" + id + ".img")) << id;
    }
    // "plain" has no row either, but its name fits neither of the kinds above, so its file is
    // removed.
    s.picture("plain", "x", false);
    card_image_clear(s.images, s.v.vault, s.db, "plain");
    EXPECT_FALSE(std::filesystem::exists(s.images_folder() + "/plain.img"));
}

TEST(CardsDetectAnimated, MarksOnceByTheFileCardImageSetWrote) {
    ArtSet s;
    for (const char* id : {"a/p", "w", "still", "missing"}) s.save(card(id, id));
    // Each row starts as image/png, so a changed type can only come from looking at the file.
    // "missing" has a row and no file, and must be skipped without an error.
    s.exec("UPDATE cards SET image='image/png'");
    s.picture("a_p", test::text_of(s.apng), true);
    s.picture("w", test::text_of(s.awebp), false);
    s.picture("still", test::text_of(s.still), false);
    // The result counts rows changed: the sealed APNG behind "a/p" and the plain WebP behind "w".
    EXPECT_EQ(cards_detect_animated(s.images, s.v.vault, s.db), 2);
    EXPECT_EQ(s.mime("a/p"), "image/apng");
    EXPECT_EQ(s.mime("w"), "image/awebp");
    EXPECT_EQ(s.mime("still"), "image/png");
    EXPECT_EQ(cards_detect_animated(s.images, s.v.vault, s.db), 0);
}
