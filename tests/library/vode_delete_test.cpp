// Chat delete with its rows, vectors, storage, file and the pictures only it named; and the
// gallery of chat pictures.
#include "library/vode_delete.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "library/ext_storage.hpp"
#include "library/vode_images.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::library {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using Json = nlohmann::json;

// Four picture ids around the shape of a picture key: the first two have 32 characters, kShort has
// 31, and kUnder has 32 but ends in an underscore. The last two must be left alone by the delete.
const std::string kIdA = std::string(32, 'a');
const std::string kIdB = std::string(31, 'b') + "-";
const std::string kShort = std::string(31, 'c');
const std::string kUnder = std::string(31, 'd') + "_";

// A card library with one card, c1, for the chats to belong to. Foreign keys are enforced, so a
// chat row needs its card to exist first.
struct Vodes : ::testing::Test {
    test::CardShelf s;

    void SetUp() override {
        fs::create_directories(s.images_folder());
        {
            // The lock ends with this block, before the save below uses the same database.
            auto conn = s.db.lock();
            ext_tables_ensure(*conn);
        }
        s.save(test::card("c1", "One"));
    }
    // A picture is two files, the image and its thumbnail, and a delete must take both.
    void picture(const std::string& id) {
        core::write_atomic(s.images_folder() + "/chatimg_" + id + ".img", std::string_view("pic"));
        core::write_atomic(s.images_folder() + "/chatimg_" + id + ".thumb", std::string_view("t"));
    }
    bool pic(const std::string& id) { return fs::exists(s.images_folder() + "/chatimg_" + id + ".img"); }
    bool thumb(const std::string& id) { return fs::exists(s.images_folder() + "/chatimg_" + id + ".thumb"); }
    std::string path(const std::string& id) { return s.blobs() + "/vode_" + id + ".blob"; }
    // Writes the sealed file and then its row. The title is "T " plus the id, and `updated`
    // matters to the gallery, which falls back to it for messages without a time.
    void vode(const std::string& id, const std::string& card, const Json& doc, std::int64_t updated = 1) {
        test::write_sealed(s.v.vault, path(id), doc);
        s.exec("INSERT INTO chats (id, card_id, title, blob_path, created_at, updated_at) VALUES ('" + id + "', '" +
               card + "', 'T " + id + "', '" + path(id) + "', 1, " + std::to_string(updated) + ")");
    }
    void remove(const std::string& id) { vode_delete(s.images, s.v.vault, s.db, id); }
    std::int64_t rows(const std::string& table, const std::string& where) {
        return s.count("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
};

TEST_F(Vodes, DeleteTakesRowsVectorsStorageFileAndUnsharedPictures) {
    for (const auto& id : {kIdA, kIdB, kShort, kUnder}) picture(id);
    vode("v1", "c1", Json{{"text", kIdA + " " + kIdB + " " + kShort + " " + kUnder}});
    // v2 names kIdB as well, so deleting v1 must keep that picture while kIdA, named by v1 alone,
    // goes.
    vode("v2", "c1", Json{{"text", "branch copy " + kIdB}});
    s.exec("INSERT INTO vode_preview VALUES ('v1', 1, 'p'), ('v2', 1, 'p');"
           "INSERT INTO vec_chunks VALUES ('v1', 'k', 'x'), ('v2', 'k', 'x');"
           "INSERT INTO ext_storage VALUES ('e', 'vode:v1', 'k', 1, x'00'), ('e', 'vode:v2', 'k', 1, x'00');");

    remove("v1");
    // Counts cannot be negative, so a sum of 0 means that each of the four tables has let go of
    // v1.
    EXPECT_EQ(rows("chats", "id='v1'") + rows("vode_preview", "vode_id='v1'") + rows("vec_chunks", "vode_id='v1'") +
                  rows("ext_storage", "scope='vode:v1'"),
              0);
    // One row for v2 in each of the four tables: the delete must not reach past its own chat.
    EXPECT_EQ(rows("chats", "id='v2'") + rows("vode_preview", "vode_id='v2'") + rows("vec_chunks", "vode_id='v2'") +
                  rows("ext_storage", "scope='vode:v2'"),
              4);
    EXPECT_FALSE(fs::exists(path("v1")));
    EXPECT_FALSE(pic(kIdA) || thumb(kIdA));
    EXPECT_TRUE(pic(kIdB));  // the branch copy still shows it
    // Not picture-key shaped: never collected.
    EXPECT_TRUE(pic(kShort) && pic(kUnder));
}

TEST_F(Vodes, DeleteWithoutRowOrFile) {
    picture(kIdA);
    s.exec("INSERT INTO ext_storage VALUES ('e', 'vode:none', 'k', 1, x'00')");
    // A chat without a row is no error, and the storage kept under its scope is still cleared.
    EXPECT_EQ(error_of([&] { remove("none"); }), "<no error>");
    EXPECT_EQ(rows("ext_storage", "scope='vode:none'"), 0);

    vode("v1", "c1", Json{{"text", kIdA}});
    // Without the file there is no text to say which pictures the chat named. The row goes, and
    // the picture stays instead of being guessed at.
    fs::remove(path("v1"));
    EXPECT_EQ(error_of([&] { remove("v1"); }), "<no error>");
    EXPECT_EQ(rows("chats", "id='v1'"), 0);
    EXPECT_TRUE(pic(kIdA));
}

TEST_F(Vodes, DeleteFailuresChangeNothingBeforeTheRows) {
    picture(kIdA);
    vode("v1", "c1", Json{{"text", kIdA}});
    s.exec("INSERT INTO vec_chunks VALUES ('v1', 'k', 'x')");
    // A folder that was never set and a database that was never opened both stop the delete before
    // it removes anything.
    media::ImagesDir unset;
    EXPECT_EQ(error_of([&] { vode_delete(unset, s.v.vault, s.db, "v1"); }), "images directory is not set");
    db::Db closed;
    EXPECT_EQ(error_of([&] { vode_delete(s.images, s.v.vault, closed, "v1"); }), "db not initialized");
    // Makes SQLite itself refuse to delete the chat row, which stands for a failure in the middle
    // of the database work.
    s.exec("CREATE TRIGGER refuse BEFORE DELETE ON chats BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(error_of([&] { remove("v1"); }), "refused");
    // The chat row and its vector are both still there: the row deletes succeed or fail together.
    // The file and the picture also remain, so they are not removed ahead of the rows.
    EXPECT_EQ(rows("chats", "id='v1'") + rows("vec_chunks", "vode_id='v1'"), 2);
    EXPECT_TRUE(fs::exists(path("v1")) && pic(kIdA));
}

TEST_F(Vodes, DeleteTellsSyncOfTheChat) {
    // Keeps the last report it is given, so the test can look at the kind of save and at the items
    // named.
    struct Recorder : media::SyncRecorder {
        std::vector<media::ItemRef> refs;
        media::SyncSaveForm form{};
        std::optional<std::string> device_id() override { return "d1"; }
        void record(db::Db&, const vault::Vault&, const std::string&, media::SyncSaveForm f,
                    const std::vector<media::ItemRef>& r) override {
            form = f;
            refs = r;
        }
    };
    auto recorder = std::make_shared<Recorder>();
    s.db.set_save_hook(recorder);
    // v9 has neither row nor file, and the delete is reported all the same.
    remove("v9");
    EXPECT_EQ(recorder->form, media::SyncSaveForm::Delete);
    EXPECT_EQ(recorder->refs, (std::vector<media::ItemRef>{{"vode", "v9"}}));
}

TEST_F(Vodes, GalleryListsPicturesNewestFirst) {
    s.save(test::card("c2", "Two"));
    for (const auto& id : {"a1", "b2", "c3", "d4", "e5"}) picture(id);
    auto variant = [](const std::string& id) { return Json{{"id", id}}; };
    // Without a time the `ts` key is left out altogether, not set to null.
    auto message = [](std::optional<std::int64_t> ts, Json variants) {
        Json m = Json::object();
        if (ts) m["ts"] = *ts;
        m["image"]["variants"] = std::move(variants);
        return m;
    };
    Json full = Json::object();
    full["id"] = "e5";
    // An empty mime is present and must come back empty; the other variants have no mime and get
    // the default.
    full["mime"] = "";
    full["prompt"] = "p";
    full["width"] = 3;
    full["height"] = 4;
    Json odd = variant("b2");
    // A width that is not a whole number is listed as 0, and the picture itself is still shown.
    odd["width"] = 1.5;
    // Older chat: a message without ts (updated_at * 1000) and one tied with the newer chat.
    Json old_doc;
    // The first message has no time, so it takes the chat's: updated 7 times 1000 gives 7000.
    old_doc["messages"] = Json::array({message(std::nullopt, Json::array({variant("d4")})),
                                       message(5000, Json::array({full}))});
    vode("old", "c1", old_doc, 7);
    Json new_doc;
    // x_1 and ff have no picture on disk, so they do not appear. This message ties with one in the
    // older chat at 5000.
    new_doc["messages"] = Json::array({message(5000, Json::array({variant("a1"), variant("x_1"), variant("ff"), odd})),
                                       message(9000, Json::array({variant("c3")}))});
    vode("new", "c2", new_doc, 9);
    // No card row: contributes nothing; not JSON: passed over.
    s.exec("PRAGMA foreign_keys = OFF;");
    Json orphan_doc;
    // Its time is the highest of all, so this entry would come first if a chat without a card were
    // listed.
    orphan_doc["messages"] = Json::array({message(99999, Json::array({variant("a1")}))});
    vode("orphan", "gone", orphan_doc);
    s.exec("PRAGMA foreign_keys = ON;");
    // The file opens and decrypts, but holds a JSON string where a chat object belongs. It must
    // not stop the rest of the list.
    test::write_sealed(s.v.vault, path("bad"), Json("not an object"));
    s.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('bad', 'c1', '" + path("bad") +
           "', 1, 8)");

    const auto list = vode_images_list(s.images, s.v.vault, s.db);
    std::vector<std::tuple<std::string, std::int64_t, std::string>> got;
    for (const auto& r : list) got.emplace_back(r.variant_id, r.msg_ts, r.vode_id);
    // Newest time first. At 5000 the chat updated last goes first, so a1 and b2 from "new", in
    // their message's order, come before e5 from "old".
    EXPECT_EQ(got, (decltype(got){{"c3", 9000, "new"}, {"d4", 7000, "old"}, {"a1", 5000, "new"}, {"b2", 5000, "new"},
                                  {"e5", 5000, "old"}}));
    // list[1] is d4, whose variant names no mime.
    EXPECT_EQ(list[1].mime, "image/png");
    EXPECT_EQ(list[3].width, 0);
    EXPECT_EQ(list[4], (VodeImageRow{"e5", "", "p", 3, 4, "old", "c1", "T old", 5000}));
    // ordered_json keeps the fields in the order they were added, so the comparison covers their
    // names and their order too.
    EXPECT_EQ(nlohmann::ordered_json(list[4]).dump(),
              R"({"variantId":"e5","mime":"","prompt":"p","width":3,"height":4,"vodeId":"old","cardId":"c1","vodeTitle":"T old","msgTs":5000})");

    media::ImagesDir unset;
    EXPECT_EQ(error_of([&] { vode_images_list(unset, s.v.vault, s.db); }), "images directory is not set");
}

}  // namespace
}  // namespace ovik::library
