// Card delete: rows in one transaction, then the files; chats with or without; the pictures
// nothing names any more.
#include "library/card_delete.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "library/ext_storage.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::library {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using Json = nlohmann::json;

// The prefix is eight characters long, so substr(8) below leaves the 32-character id, the form in
// which chat texts mention a picture.
const std::string kPicA = "chatimg_" + std::string(32, 'a');
const std::string kPicB = "chatimg_" + std::string(32, 'b');

// Two cards with one chat each. v1 of c1 shows pictures A and B, v2 of c2 shows only B, so
// deleting c1 with its chats may take A but has to leave B.
struct Delete : ::testing::Test {
    test::CardShelf s;

    void SetUp() override {
        fs::create_directories(s.images_folder());
        {
            auto conn = s.db.lock();
            // Creates the extension tables first, because the rows inserted at the end of the
            // setup need them.
            ext_tables_ensure(*conn);
        }
        Json c1 = test::card("c1", "One");
        // Links the picture asset_one to c1 through its document, so the delete has to read the
        // card's blob to learn of it.
        c1["data"]["assets"] = Json::array({{{"type", "emotion"}, {"uri", "qelchat-asset://asset_one"}}});
        s.save(c1);
        s.save(test::card("c2", "Two"));
        for (const auto& name : {std::string("c1"), kPicA, kPicB, std::string("asset_one")}) picture(name);
        vode("v1", "c1", "art " + kPicA.substr(8) + " and " + kPicB.substr(8));
        vode("v2", "c2", "shows " + kPicB.substr(8));
        // Gives both chats, and the card, rows in the side tables. Those of v2 must survive and
        // prove that the deletes are limited to c1.
        s.exec("INSERT INTO ext_storage VALUES ('e', 'card:c1', 'k', 1, x'00'), ('e', 'vode:v1', 'k', 1, x'00'),"
               "('e', 'vode:v2', 'k', 1, x'00');"
               "INSERT INTO vec_chunks VALUES ('v1', 'k', 'x'), ('v2', 'k', 'x');"
               "INSERT INTO card_snapshots (card_id, ts, blob) VALUES ('c1', 1, 'x');");
    }
    // Writes the image and its thumbnail, as a delete has to remove both.
    void picture(const std::string& key) {
        core::write_atomic(s.images_folder() + "/" + key + ".img", std::string_view("pic"));
        core::write_atomic(s.images_folder() + "/" + key + ".thumb", std::string_view("t"));
    }
    bool pic(const std::string& key) { return fs::exists(s.images_folder() + "/" + key + ".img"); }
    std::string vode_path(const std::string& id) { return s.blobs() + "/vode_" + id + ".blob"; }
    void vode(const std::string& id, const std::string& card, const std::string& text) {
        // The picture ids are inside the sealed text and not in the row, so finding out what a
        // chat shows means opening its file.
        test::write_sealed(s.v.vault, vode_path(id), Json{{"text", text}});
        s.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('" + id + "', '" + card +
               "', '" + vode_path(id) + "', 1, 1)");
    }
    void remove(const std::string& id, bool chats) { card_delete(s.images, s.v.vault, s.db, id, chats); }
    std::int64_t scope_rows(const std::string& scope) {
        return s.count("SELECT COUNT(*) FROM ext_storage WHERE scope='" + scope + "'");
    }
};

TEST_F(Delete, WithChatsTakesThemAndTheirUnsharedPictures) {
    remove("c1", true);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE id='c1'"), 0);
    // The chat left over is v2, of the other card.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM chats"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM card_snapshots WHERE card_id='c1'"), 0);
    EXPECT_EQ(scope_rows("card:c1") + scope_rows("vode:v1"), 0);
    EXPECT_EQ(scope_rows("vode:v2"), 1);
    EXPECT_FALSE(fs::exists(vode_path("v1")));
    EXPECT_FALSE(fs::exists(s.blobs() + "/c1.blob"));
    EXPECT_FALSE(pic("c1"));
    EXPECT_FALSE(fs::exists(s.images_folder() + "/c1.thumb"));
    EXPECT_FALSE(pic("asset_one"));
    EXPECT_FALSE(pic(kPicA));
    EXPECT_TRUE(pic(kPicB));  // another card's chat shows it
}

TEST_F(Delete, WithoutChatsKeepsThemUntilAChatDeleteTakesTheLeftovers) {
    remove("c1", false);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE id='c1'"), 0);
    // The chat row now names a card that no longer exists, which foreign key enforcement would
    // normally refuse.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM chats WHERE card_id='c1'"), 1);
    EXPECT_TRUE(fs::exists(vode_path("v1")));
    EXPECT_TRUE(pic(kPicA));
    EXPECT_EQ(scope_rows("card:c1"), 0);
    EXPECT_EQ(scope_rows("vode:v1"), 1);
    // Enforcement must be on again after such a delete, or later statements on this connection
    // would run without it.
    EXPECT_EQ(s.count("PRAGMA foreign_keys"), 1);

    // The chats an earlier delete left behind go with their files.
    remove("c1", true);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM chats WHERE card_id='c1'"), 0);
    EXPECT_FALSE(fs::exists(vode_path("v1")));
    EXPECT_EQ(scope_rows("vode:v1"), 0);
    EXPECT_FALSE(pic(kPicA));
    EXPECT_TRUE(pic(kPicB));
}

TEST_F(Delete, AFailingRowDeleteLeavesEverything) {
    s.exec("CREATE TRIGGER refuse BEFORE DELETE ON cards BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Both modes run on the same data, which works because a refused delete changes nothing. The
    // files are still there since they go only after the rows are gone: c1's blob, v1's file and
    // the three pictures.
    for (bool chats : {true, false}) {
        EXPECT_EQ(error_of([&] { remove("c1", chats); }), "refused");
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM chats"), 2);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 2);
        EXPECT_EQ(scope_rows("card:c1") + scope_rows("vode:v1"), 2);
        EXPECT_TRUE(fs::exists(vode_path("v1")));
        EXPECT_TRUE(fs::exists(s.blobs() + "/c1.blob"));
        EXPECT_TRUE(pic("c1") && pic(kPicA) && pic("asset_one"));
        EXPECT_EQ(s.count("PRAGMA foreign_keys"), 1);
    }
}

TEST_F(Delete, MissingBlobAndIdsWithoutARow) {
    // A card whose file is already missing must still be deletable, although its document can no
    // longer say which pictures it used.
    fs::remove(s.blobs() + "/c2.blob");
    remove("c2", false);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE id='c2'"), 0);

    // Without a row the safe id is art only when no other kind could own that file name.
    struct Case {
        std::string id;
        std::string picture;
        bool survives;
    };
    // "a:b" is looked up under its file-safe form a_b. The last four ids have the prefix of
    // another kind of picture (chat image, theme background, asset, mpg), so without a card row
    // their files are kept.
    const std::vector<Case> cases = {
        {"gone", "gone", false},
        {"a:b", "a_b", false},
        {kPicA, kPicA, true},
        {"theme_bg_x", "theme_bg_x", true},
        {"asset_one", "asset_one", true},
        {"mpg_x_y_z", "mpg_x_y_z", true},
    };
    for (const auto& c : cases) {
        picture(c.picture);
        EXPECT_EQ(error_of([&] { remove(c.id, true); }), "<no error>");
        EXPECT_EQ(pic(c.picture), c.survives) << c.id;
    }
}

TEST_F(Delete, SyncHearsOfTheCardAndWithADeviceRecordItsChats) {
    // Stands in for the sync side and keeps the refs of the latest call. The test holds on to its
    // own shared pointer so that it can read them after the delete.
    struct Recorder : media::SyncRecorder {
        std::optional<std::string> device;
        std::vector<media::ItemRef> refs;
        std::optional<std::string> device_id() override { return device; }
        void record(db::Db&, const vault::Vault&, const std::string&, media::SyncSaveForm form,
                    const std::vector<media::ItemRef>& r) override {
            EXPECT_EQ(form, media::SyncSaveForm::Delete);
            refs = r;
        }
    };
    auto recorder = std::make_shared<Recorder>();
    // With a device id the chats are recorded beside the card.
    recorder->device = "d1";
    s.db.set_save_hook(recorder);
    remove("c1", true);
    // The card comes first, then its chat; v2 belongs to c2 and is absent.
    EXPECT_EQ(recorder->refs, (std::vector<media::ItemRef>{{"card", "c1"}, {"vode", "v1"}}));
}

TEST_F(Delete, Failures) {
    media::ImagesDir unset;
    // This call gets the real database, so the row count at the end shows that the images
    // directory is checked before a row is deleted.
    EXPECT_EQ(error_of([&] { card_delete(unset, s.v.vault, s.db, "c1", true); }), "images directory is not set");
    db::Db closed;
    EXPECT_EQ(error_of([&] { card_delete(s.images, s.v.vault, closed, "c1", false); }), "db not initialized");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE id='c1'"), 1);
}

}  // namespace
}  // namespace ovik::library
