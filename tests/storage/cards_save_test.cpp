// Card save and load against a real library: the sealed blob, the index row, the refusal of
// ids that would reach another item's files, pictures, snapshots and the automatic tag.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_read.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/cards_list.hpp"
#include "storage/cards_load.hpp"
#include "storage/settings_store.hpp"
#include "storage/snapshots.hpp"
#include "vault/crypto.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::CardShelf;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::error_of;

// One row of `cards` as JSON (NULL as null), every column.
Json row_of(CardShelf& s, const std::string& id) {
    // The connection is declared before the statement and so outlives it. Both are let go on
    // return, which leaves the database free for the next save.
    auto conn = s.db.lock();
    auto stmt = conn->prepare("SELECT * FROM cards WHERE id=?1");
    stmt.bind(1, id);
    // No row gives a JSON null, and tests use that to show that nothing was stored.
    if (!stmt.step()) return nullptr;
    Json row = Json::object();
    for (int i = 0; i < stmt.column_count(); ++i) {
        // Type 1 is SQLite's code for an integer. Anything else that is not NULL is read as text,
        // so expected values have to be written as numbers or strings accordingly.
        if (stmt.is_null(i)) row[stmt.column_name(i)] = nullptr;
        else if (stmt.column_type(i) == 1) row[stmt.column_name(i)] = stmt.get_int64(i);
        else row[stmt.column_name(i)] = stmt.get_text(i);
    }
    return row;
}

// Reads a file, expects it to be sealed and opens it with the vault key, so the vault must be
// unlocked when this is called.
std::string opened(CardShelf& s, const std::string& path) {
    const auto sealed = core::read_file(path);
    EXPECT_TRUE(core::looks_sealed(sealed));
    const auto plain = vault::open_with_vault_key(s.v.vault, sealed);
    return {plain.begin(), plain.end()};
}

// A picture as a data URI. The declared type, image/png, is what the tests expect to find in the
// row.
constexpr const char* kPng = "data:image/png;base64,iVBORw0KGgo=";

}  // namespace

TEST(CardSave, SaveThenLoadReturnsTheDocument) {
    CardShelf s;
    // The blanks after commas and the unsorted keys are deliberate: parsing and writing this text
    // again would change it, so the comparison with the blob shows that it was stored untouched.
    const std::string text =
        R"({"id":"c1", "spec_version":"1.0", "org":{"tags":["b","a"],"notes":"mine","favorite":true,"x":1},)"
        R"( "data":{"name":"Mira","description":"brave"}})";
    const CardMeta meta = s.save_text(text);
    EXPECT_EQ(meta.id, "c1");
    EXPECT_EQ(meta.created_at, s.now_secs());
    EXPECT_EQ(meta.updated_at, meta.created_at);

    // The blob holds the page's text byte for byte, sealed.
    EXPECT_EQ(opened(s, s.blobs() + "/c1.blob"), text);

    const Json loaded = Json::parse(card_load(s.v.vault, s.db, "c1"));
    Json expected = Json::parse(text);
    // The folder is the one thing that loading adds. The unknown key "x" and the tag order come
    // back as they were saved.
    expected["org"]["folder_id"] = nullptr;
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(card_load(s.v.vault, s.db, "c1"), expected.dump());  // compact, keys sorted

    EXPECT_EQ(error_of([&] { card_load(s.v.vault, s.db, "nope"); }), "card not found: nope");
}

TEST(CardSave, ReplyFieldsComeFromTheDocument) {
    CardShelf s;
    Json doc = card("r1", "Mira", {{"metadata", {{"features", {{"persona", 1}}}}}});
    // A comma inside a tag becomes a blank and runs of blanks shrink to one. Both entries
    // therefore turn into "x y", and the second is dropped as a repeat.
    doc["org"] = {{"tags", {"x , y", "x  y"}}, {"notes", ""}};
    doc["ovik_id"] = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    doc["ovik_version"] = {{"id", 7}, {"number", 2}};
    const Json reply = s.save(doc, "__unfiled__");
    EXPECT_EQ(reply["tags"], Json::array({"x y"}));
    // Empty notes are null in the reply, although the row stores an empty string for them.
    EXPECT_TRUE(reply["notes"].is_null());
    EXPECT_TRUE(reply["folder_id"].is_null());
    EXPECT_TRUE(reply["image"].is_null());
    EXPECT_TRUE(reply["last_vode_at"].is_null());
    EXPECT_EQ(reply["vode_count"], 0);
    EXPECT_EQ(reply["features"], Json({{"persona", 1}}));
    EXPECT_EQ(reply["ovik_id"], "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(reply["ovik_version_num"], 2);
    // The reply gives the version number but leaves out the version id, which is found only in the
    // row.
    EXPECT_FALSE(reply.contains("ovik_version_id"));
    EXPECT_FALSE(reply.contains("auto_tag"));
    EXPECT_FALSE(reply.contains("update_status"));
}

TEST(CardSave, IndexRowColumnsForATableOfCards) {
    struct Case {
        const char* id;
        Json doc;
        Json columns;  // expected values of some columns
    };
    // One of the cases cuts the first character off to get an id of 35 characters, which is one
    // too few.
    const std::string uuid_upper = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    // Several fallbacks hide in these cases. A blank char_ui_name gives way to the name, while one
    // with outer spaces keeps them. The creator in metadata wins over the one beside it. A missing
    // name becomes "Untitled", but an empty one stays empty. Favorite must be the boolean true;
    // the number 1 is stored as 0. A version number of 0 clears both version columns and keeps the
    // site id, whereas a malformed site id clears all three.
    const Case cases[] = {
        {"blank-ui-name",
         {{"data", {{"name", "Mira"}, {"metadata", {{"char_ui_name", "   "}, {"creator", "Ann"}}}, {"creator", "Bob"}}}},
         {{"name", "Mira"}, {"char_name", "Mira"}, {"creator", "Ann"}, {"spec_source", "ovik_card"}}},
        {"spaced-ui-name", {{"data", {{"name", "M"}, {"metadata", {{"char_ui_name", " Mira "}}}}}},
         {{"name", " Mira "}, {"char_name", "M"}, {"creator", ""}}},
        {"no-names", {{"data", {{"creator", "Bob"}}}, {"imported_from", nullptr}},
         {{"name", "Untitled"}, {"char_name", ""}, {"creator", "Bob"}, {"spec_source", "ovik_card"}}},
        {"empty-name", {{"data", {{"name", ""}}}, {"imported_from", {{"format", ""}}}},
         {{"name", ""}, {"char_name", ""}, {"spec_source", ""}}},
        {"org-fields", {{"data", {{"name", "O"}}}, {"org", {{"favorite", true}, {"notes", "n"}, {"tags", {"a,b", " a  b ", "A b", "", 7}}}}},
         {{"favorite", 1}, {"notes", "n"}, {"tags", "a b,A b"}}},
        {"favorite-one", {{"data", {{"name", "F"}}}, {"org", {{"favorite", 1}}}}, {{"favorite", 0}, {"notes", ""}, {"tags", ""}}},
        {"texts",
         {{"data", {{"name", "T"}, {"general_description", "gd"}, {"description", "d"}, {"personality", {{"core", "pc"}}},
                    {"scenario", "sc"}}}},
         {{"description", "gd"}, {"personality", "pc"}, {"scenario", "sc"}}},
        {"texts-fallback",
         {{"data", {{"name", "T"}, {"description", "d"}, {"personality", "p"}, {"world_setting_context", "w"}, {"scenario", "s"}}}},
         {{"description", "d"}, {"personality", "p"}, {"scenario", "w"}}},
        {"features", {{"data", {{"name", "X"}, {"metadata", {{"features", {{"b", 1}, {"a", true}}}}}}}},
         {{"features", R"({"a":true,"b":1})"}}},
        {"no-features", {{"data", {{"name", "X"}, {"metadata", {{"features", Json::object()}}}}}}, {{"features", "{}"}, {"extras", ""}}},
        {"extras",
         {{"data", {{"name", "X"}, {"assets", {{{"type", "emotion"}}}}, {"generators", {1}}}}}, {{"extras", "art,gens"}}},
        {"site-link", {{"data", {{"name", "S"}}}, {"ovik_id", uuid_upper}, {"ovik_version", {{"id", 7}, {"number", 2}}}},
         {{"ovik_id", "0a1b2c3d-0000-4000-8000-00000000abcd"}, {"ovik_version_id", 7}, {"ovik_version_num", 2}}},
        {"site-version-zero", {{"data", {{"name", "S"}}}, {"ovik_id", uuid_upper}, {"ovik_version", {{"id", 7}, {"number", 0}}}},
         {{"ovik_id", "0a1b2c3d-0000-4000-8000-00000000abcd"}, {"ovik_version_id", nullptr}, {"ovik_version_num", nullptr}}},
        {"site-short-id", {{"data", {{"name", "S"}}}, {"ovik_id", uuid_upper.substr(1)}, {"ovik_version", {{"id", 7}, {"number", 2}}}},
         {{"ovik_id", nullptr}, {"ovik_version_id", nullptr}, {"ovik_version_num", nullptr}}},
        {"search",
         {{"data", {{"name", " N "}, {"creator_notes", "cn"}, {"metadata", {{"tags", {"author"}}}}}}, {"org", {{"tags", {"lib"}}}}},
         {{"search_text", "N\ncn\nlib"}}},
    };
    CardShelf s;
    // All cards are saved before the first row is checked, so a save that disturbed an earlier
    // card's row would show up as well.
    for (const auto& c : cases) {
        Json doc = c.doc;
        doc["id"] = c.id;
        s.save(doc);
    }
    for (const auto& c : cases) {
        const Json row = row_of(s, c.id);
        ASSERT_TRUE(row.is_object()) << c.id;
        // A case names just the columns it is about; the checks below hold for all of them.
        for (const auto& [column, value] : c.columns.items()) EXPECT_EQ(row[column], value) << c.id << "." << column;
        // Every derived column is written, so the start-up backfill never picks a saved row up.
        for (const char* derived : {"description", "search_text", "notes", "features", "ovik_indexed", "char_name", "extras"})
            EXPECT_FALSE(row[derived].is_null()) << c.id << "." << derived;
        // Set to 1 for cards without a site link too, so it says that the row was worked through
        // and not that a link was found.
        EXPECT_EQ(row["ovik_indexed"], 1);
        EXPECT_EQ(row["blob_path"], s.blobs() + "/" + c.id + ".blob");
        EXPECT_EQ(row["created_at"], s.now_secs());
        EXPECT_TRUE(row["folder_id"].is_null());
    }
}

TEST(CardSave, LaterSavesKeepCreationPictureAndUpdateState) {
    CardShelf s;
    Json doc = card("u1", "One");
    doc["ovik_id"] = "0a1b2c3d-0000-4000-8000-00000000abcd";
    doc["ovik_version"] = {{"id", 3}, {"number", 1}};
    s.save(doc);
    const auto created = s.now_secs();
    // Puts values in the row that the document does not hold, plus a path outside the blob folder,
    // to see which of them the next save keeps.
    s.exec("UPDATE cards SET image='image/webp', update_status='update', update_version_num=9, "
           "blob_path='/elsewhere/u1.blob' WHERE id='u1'");

    s.clock.advance(std::chrono::seconds(100));
    doc["data"]["name"] = "Two";
    const CardMeta reply = s.save(doc);
    EXPECT_FALSE(reply.image.has_value());  // the reply tells this save's picture only
    Json row = row_of(s, "u1");
    EXPECT_EQ(row["name"], "Two");
    // The earlier picture type survives a save that brings no picture.
    EXPECT_EQ(row["image"], "image/webp");
    EXPECT_EQ(row["created_at"], created);
    EXPECT_EQ(row["updated_at"], created + 100);
    // The row names the file this save wrote, not a path that no longer receives the saves.
    EXPECT_EQ(row["blob_path"], s.blobs() + "/u1.blob");
    EXPECT_EQ(Json::parse(card_load(s.v.vault, s.db, "u1"))["data"]["name"], "Two");
    // The document still names version 3, number 1, so what is known about an update remains true
    // and is kept.
    EXPECT_EQ(row["update_status"], "update");
    EXPECT_EQ(row["update_version_num"], 9);

    // A different version makes the old update marks meaningless, and the save clears both.
    doc["ovik_version"] = {{"id", 4}, {"number", 2}};
    s.save(doc);
    row = row_of(s, "u1");
    EXPECT_TRUE(row["update_status"].is_null());
    EXPECT_TRUE(row["update_version_num"].is_null());
}

TEST(CardSave, FolderChoice) {
    CardShelf s;
    s.exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'F', 1)");
    // The special name for "no folder" and a missing choice have to store the same NULL.
    for (const auto& folder : {std::optional<std::string>("__unfiled__"), std::optional<std::string>()}) {
        const CardMeta m = s.save(card("fc", "F"), folder);
        EXPECT_FALSE(m.folder_id.has_value());
        EXPECT_TRUE(row_of(s, "fc")["folder_id"].is_null());
    }
    Json doc = card("fc", "F");
    // The folder in the document has no say here: the save's own argument decides, and no folder
    // called "ignored" is needed.
    doc["org"] = {{"folder_id", "ignored"}};
    EXPECT_EQ(s.save(doc, "f1").folder_id, "f1");
    EXPECT_EQ(row_of(s, "fc")["folder_id"], "f1");
}

TEST(CardSave, IdsThatReachAnotherItemsFilesAreRefused) {
    CardShelf s;
    const std::string reserved = "This card's id starts with a reserved prefix (vode_ / wb_). Re-import it with a new id.";
    // Two of the prefixes get a message that tells the user what to do, the others a short
    // refusal. The id with a zero byte is built with an explicit length of 3, because a plain
    // literal would end after the "a".
    const std::pair<std::string, std::string> refused[] = {
        {"vode_abc", reserved},
        {"wb_abc", reserved},
        {"vode:abc", reserved},  // its safe form begins with the prefix
        {"story_abc", "That card id is not allowed."},
        {"forge_abc", "That card id is not allowed."},
        {"asset_abc", "That card id is not allowed."},
        {"chatimg_0123456789abcdef0123456789abcdef", "That card id is not allowed."},
        {std::string("a\0b", 3), "That card id is not allowed."},
    };
    for (const auto& [id, text] : refused) {
        EXPECT_EQ(error_of([&] { s.save(card(id, "X")); }), text) << id;
        // The refusal has to come before the row is written, not just be reported afterwards.
        EXPECT_TRUE(row_of(s, id).is_null()) << id;
    }
    // A save that writes creates this folder, so its absence covers every refused id at once.
    EXPECT_FALSE(fs::exists(s.blobs()));  // nothing was written

    // A card stored under such an id before keeps saving; the letters later on are no prefix.
    s.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('vode_old', 'o', 'x', 1, 1)");
    EXPECT_EQ(s.save(card("vode_old", "Old")).name, "Old");
    // The prefix counts at the start of the id and nowhere else.
    EXPECT_EQ(s.save(card("my_vode_x", "Fine")).id, "my_vode_x");

    // Two ids that differ only in '/', '\' or ':' against '_' would share one blob and picture.
    const CardMeta first = s.save(card("a/b\\c:d", "First"));
    EXPECT_EQ(first.id, "a/b\\c:d");
    // Slash, backslash and colon each become an underscore in the file name, so a/b\c:d is stored
    // as a_b_c_d.blob.
    EXPECT_TRUE(fs::exists(s.blobs() + "/a_b_c_d.blob"));
    // Each of these would also become a_b_c_d and so overwrite the first card's blob.
    for (const char* twin : {"a_b_c_d", "a:b/c\\d", "a_b/c:d"})
        EXPECT_EQ(error_of([&] { s.save(card(twin, "Twin")); }), "That card id is not allowed.") << twin;
    // The card must not clash with itself, so the same id can be saved again.
    EXPECT_EQ(s.save(card("a/b\\c:d", "Again")).name, "Again");
    EXPECT_EQ(Json::parse(card_load(s.v.vault, s.db, "a/b\\c:d"))["data"]["name"], "Again");
}

TEST(CardSave, DocumentErrors) {
    CardShelf s;
    EXPECT_EQ(error_of([&] { s.save_text(R"({"data":{}})"); }), "card has no id");
    // An id that isn't a string is treated like a missing one.
    EXPECT_EQ(error_of([&] { s.save_text(R"({"id":7})"); }), "card has no id");
    // Only part of the message is compared, since the rest comes from the JSON library.
    EXPECT_NE(error_of([&] { s.save_text("{not json"); }).find("parse error"), std::string::npos);
    // The brackets match, so this is valid JSON; it is refused for its 200 levels of nesting.
    EXPECT_EQ(error_of([&] { s.save_text(std::string(200, '[') + std::string(200, ']')); }), "recursion limit exceeded");
    // An object that was never given a folder must stop the save with a clear message and not lead
    // to a path relative to nowhere.
    db::DataRoot no_root;
    EXPECT_EQ(
        error_of([&] { card_save(no_root, s.images, s.v.vault, s.db, card("x", "x").dump(), false, {}); }),
        "data root is not set");
    media::ImagesDir no_images;
    EXPECT_EQ(
        error_of([&] { card_save(s.root, no_images, s.v.vault, s.db, card("x", "x").dump(), false, {}); }),
        "images directory is not set");
}

TEST(CardSave, LockedVaultChangesNothing) {
    CardShelf s;
    s.save(card("l1", "Before"));
    const Json before = row_of(s, "l1");
    const auto blob_before = core::read_file(s.blobs() + "/l1.blob");
    s.lock_vault();
    // The picture makes this save touch the images as well, and the true passed below asks for
    // that picture to be sealed, which also needs the key.
    Json pictured = card("l1", "After", {{"assets", {{{"type", "icon"}, {"uri", kPng}}}}});
    EXPECT_EQ(error_of([&] { s.save(pictured, std::nullopt, true); }), "vault is locked");
    EXPECT_EQ(error_of([&] { s.save(card("l1", "After")); }), "vault is locked");
    EXPECT_EQ(row_of(s, "l1"), before);
    EXPECT_EQ(core::read_file(s.blobs() + "/l1.blob"), blob_before);
    // The content differs from what is stored, which would normally call for a snapshot. A count
    // of 0 shows that the save stopped before that step too.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM card_snapshots"), 0);
}

TEST(CardSave, PictureAndStaleAssetPictures) {
    CardShelf s;
    // These files are made by hand and hold no real pictures, as the test looks at which names
    // remain. The last one is an old thumbnail for the card "p:1", whose file name form is p_1.
    fs::create_directories(s.images_folder());
    for (const char* name : {"asset_keep.img", "asset_drop.img", "asset_drop.thumb", "p_1.thumb"})
        test::write_file(s.images_folder() + "/" + name, "x");
    // Builds an asset entry that refers to a stored picture by its key. The save works out from
    // such entries which files are still in use.
    auto asset = [](const char* key) { return Json{{"type", "emotion"}, {"uri", std::string("qelchat-asset://") + key}}; };
    Json doc = card("p:1", "P", {{"assets", {{{"type", "icon"}, {"uri", kPng}}, asset("asset_keep"), asset("asset_drop")}}});
    const CardMeta first = s.save(doc, std::nullopt, true);
    EXPECT_EQ(first.image, "image/png");
    EXPECT_EQ(row_of(s, "p:1")["image"], "image/png");
    const auto picture = core::read_file(s.images_folder() + "/p_1.img");
    EXPECT_TRUE(core::looks_sealed(picture));
    EXPECT_FALSE(fs::exists(s.images_folder() + "/p_1.thumb"));  // made again from the new picture

    // The new list drops both the icon and asset_drop. The asset's picture and thumbnail are
    // deleted because nothing in the document refers to them any more.
    doc["data"]["assets"] = Json::array({asset("asset_keep")});
    const CardMeta second = s.save(doc, std::nullopt, false);
    EXPECT_FALSE(second.image.has_value());
    EXPECT_TRUE(fs::exists(s.images_folder() + "/asset_keep.img"));
    EXPECT_FALSE(fs::exists(s.images_folder() + "/asset_drop.img"));
    EXPECT_FALSE(fs::exists(s.images_folder() + "/asset_drop.thumb"));
    // The card's own picture is not treated like an asset: the icon has left the document, yet the
    // row keeps the type.
    EXPECT_EQ(row_of(s, "p:1")["image"], "image/png");

    // An undecodable picture is no failure; an unencrypted one is stored plain.
    s.save(card("p2", "P", {{"assets", {{{"type", "avatar"}, {"uri", "data:image/png;base64,@@"}}}}}));
    EXPECT_TRUE(row_of(s, "p2")["image"].is_null());
    Json imported = card("p3", "P");
    // This card has no assets, so its picture is taken from the original data kept by the import.
    imported["imported_from"] = {{"original", {{"avatar", kPng}}}};
    EXPECT_EQ(s.save(imported, std::nullopt, false).image, "image/png");
    // The flag was false this time, so the file is written without sealing.
    EXPECT_FALSE(core::looks_sealed(core::read_file(s.images_folder() + "/p3.img")));
}

TEST(CardSave, DailySnapshotRuleWithTheInjectedClock) {
    CardShelf s;
    // Asks the library anew on every call, so a result always reflects the latest save.
    auto snapshots = [&] { return snapshot_list(s.v.vault, s.db, "s1", std::nullopt, std::nullopt); };
    Json doc = card("s1", "V1", {{"description", "one"}});
    // There is no folder "f" in the library and the save passes none, so the "f" expected in the
    // snapshot below can only come from the document.
    doc["org"] = {{"notes", "n1"}, {"folder_id", "f"}};
    s.save(doc);
    EXPECT_TRUE(snapshots().empty());  // a first save keeps nothing

    s.clock.advance(std::chrono::hours(1));
    doc["data"]["description"] = "two";
    s.save(doc);
    auto rows = snapshots();
    // The second save brought the first snapshot, and it holds the replaced content, "one", and
    // not the new text.
    ASSERT_EQ(rows.size(), 1u);
    // Snapshot times are in milliseconds, card times in seconds.
    EXPECT_EQ(rows[0].ts, (s.now_secs()) * 1000);
    // The stored value starts with the letter R, followed by compact JSON with the data, the
    // folder and the notes.
    EXPECT_EQ(rows[0].value, R"(R{"data":{"description":"one","name":"V1"},"folderId":"f","notes":"n1"})");

    // The newest snapshot is from the second save, so 23 hours have passed and the change to
    // "three" keeps nothing.
    s.clock.advance(std::chrono::hours(23));
    doc["data"]["description"] = "three";
    s.save(doc);
    EXPECT_EQ(snapshots().size(), 1u);  // within 24 hours of the newest

    // Now it is exactly 24 hours, which is enough. The next two saves still take none for reasons
    // of their own, and the clock stands still through all of them.
    s.clock.advance(std::chrono::hours(1));
    s.save(doc);  // unchanged content takes none
    EXPECT_EQ(snapshots().size(), 1u);
    doc["data"]["description"] = "four";
    doc["spec_version"] = "2.0";
    s.save(doc);  // a changed spec_version takes none
    EXPECT_EQ(snapshots().size(), 1u);
    // The spec_version is the same as in the last save, so this change qualifies at last.
    doc["data"]["description"] = "five";
    s.save(doc);
    rows = snapshots();
    ASSERT_EQ(rows.size(), 2u);
    // The content just replaced is kept. "three" was overwritten without a snapshot and can't be
    // found in the list.
    EXPECT_NE(rows[0].value.find("\"four\""), std::string::npos);
}

TEST(CardSave, AutomaticEditedTagOnImportedCards) {
    CardShelf s;
    // A tag made of blanks counts as not set, and the tag "edited" is used in its place.
    settings_write(s.db, s.v.vault, "edit_auto_tags", R"({"edited":{"on":true,"tag":"  "}})");
    Json doc = card("i1", "Imp", {{"description", "a"}, {"metadata", {{"tags", {"m"}}}}});
    doc["imported_from"] = {{"format", "v2"}};
    doc["org"] = {{"tags", {"t"}}};
    EXPECT_FALSE(s.save(doc).auto_tag.has_value());  // nothing stored before

    doc["org"]["tags"] = {"t", "t2"};
    EXPECT_FALSE(s.save(doc).auto_tag.has_value());  // tags are not content

    // A change inside the card's data is what counts as an edit, and this is the first one on a
    // stored, imported card.
    doc["data"]["description"] = "b";
    const CardMeta tagged = s.save(doc);
    EXPECT_EQ(tagged.auto_tag, "edited");
    // The tag goes after the user's own tags, whose order stays the same.
    EXPECT_EQ(tagged.tags, (std::vector<std::string>{"t", "t2", "edited"}));
    const Json stored = Json::parse(opened(s, s.blobs() + "/i1.blob"));
    EXPECT_EQ(stored["org"]["tags"], Json::array({"t", "t2", "edited"}));
    // It is also added to the tags inside the card's data, so the blob changes in two places.
    EXPECT_EQ(stored["data"]["metadata"]["tags"], Json::array({"m", "edited"}));
    EXPECT_EQ(opened(s, s.blobs() + "/i1.blob"), stored.dump());  // rewritten compact and sorted

    // The document now equals what is stored, including the added tag. Were that addition seen as
    // an edit, every later save would tag again.
    EXPECT_FALSE(s.save(stored).auto_tag.has_value());  // saved again unchanged

    // The same edit on a card without imported_from, which shows that the setting alone is not
    // enough.
    Json own = card("i2", "Own", {{"description", "a"}});
    s.save(own);
    own["data"]["description"] = "b";
    EXPECT_FALSE(s.save(own).auto_tag.has_value());  // not imported
}

TEST(CardLoad, RowIsTheAuthorityForOrganisation) {
    CardShelf s;
    s.exec("INSERT INTO folders (id, name, created_at) VALUES ('f9', 'F', 1)");
    Json doc = card("o1", "O");
    // The collection ids have no column of their own, so they show whether loading keeps parts of
    // org that the row knows nothing about.
    doc["org"] = {{"tags", {"old"}}, {"notes", "to do"}, {"favorite", false}, {"collection_ids", {1}}};
    s.save(doc);
    // Changes the row behind the document's back. The tag text also has a blank and two stray
    // commas, which must not turn into empty tags.
    s.exec("UPDATE cards SET tags='new, other,,', favorite=1, folder_id='f9', notes=NULL WHERE id='o1'");
    Json loaded = Json::parse(card_load(s.v.vault, s.db, "o1"));
    // Tags, favourite and folder follow the row. Notes are NULL there, so the document's "to do"
    // stays.
    EXPECT_EQ(loaded["org"], Json({{"tags", {"new", "other"}}, {"favorite", true}, {"folder_id", "f9"},
                                   {"notes", "to do"}, {"collection_ids", {1}}}));
    // An empty string is a value, unlike NULL, and replaces the document's notes.
    s.exec("UPDATE cards SET notes='' WHERE id='o1'");
    EXPECT_EQ(Json::parse(card_load(s.v.vault, s.db, "o1"))["org"]["notes"], "");

    s.save(card("o2", "No org"));
    loaded = Json::parse(card_load(s.v.vault, s.db, "o2"));
    // A document without org gets one built from the row, with a value for each of the four
    // fields.
    EXPECT_EQ(loaded["org"], Json({{"tags", Json::array()}, {"favorite", false}, {"folder_id", nullptr}, {"notes", ""}}));

    fs::remove(s.blobs() + "/o2.blob");
    EXPECT_EQ(error_of([&] { card_load(s.v.vault, s.db, "o2"); }),
              "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
              "re-importing them.");
    // Listing reads the rows alone, so a card with a lost file can still be seen there.
    EXPECT_EQ(card_list(s.db, "__card__:o2", std::nullopt, std::nullopt).size(), 1u);
    s.lock_vault();
    // Asked for a card whose blob is still there, so that the missing-file error can't come first.
    EXPECT_EQ(error_of([&] { card_load(s.v.vault, s.db, "o1"); }), "vault is locked");
}

// A save that fails at its row leaves the blob as the last answered save wrote it, and a new
// id leaves no blob at all.
TEST(CardSave, AFailedRowWritePutsThePreviousBlobBack) {
    CardShelf s;
    s.save(card("r1", "One"));
    const std::string blob = s.blobs() + "/r1.blob";
    const auto before = core::read_file(blob);
    // Added after the first save, so r1 has a row and a blob to lose. Saving an existing card also
    // goes through an INSERT, which is why the trigger stops both saves below.
    s.exec("CREATE TRIGGER refuse BEFORE INSERT ON cards BEGIN SELECT RAISE(ABORT, 'row refused'); END");

    EXPECT_EQ(error_of([&] { s.save(card("r1", "Two")); }), "row refused");
    EXPECT_EQ(core::read_file(blob), before);
    EXPECT_EQ(error_of([&] { s.save(card("r2", "New")); }), "row refused");
    EXPECT_FALSE(std::filesystem::exists(s.blobs() + "/r2.blob"));
}

// The folder is checked before anything is written.
TEST(CardSave, AFolderThatIsNotThereFailsBeforeAnyWrite) {
    CardShelf s;
    s.save(card("m1", "One"));
    const auto before = core::read_file(s.blobs() + "/m1.blob");
    // Counted beforehand because the refused save of m1 brings changed content, which could
    // otherwise add a snapshot.
    const auto snapshots = s.count("SELECT COUNT(*) FROM card_snapshots");
    // One stored card and one new one. Both get SQLite's own wording for a broken reference, even
    // though nothing has been written yet.
    for (const char* id : {"m1", "m2"})
        EXPECT_EQ(error_of([&] { s.save(card(id, "Two"), "no-such-folder"); }), "FOREIGN KEY constraint failed") << id;
    EXPECT_EQ(core::read_file(s.blobs() + "/m1.blob"), before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM card_snapshots"), snapshots);
    // The whole folder is compared, so a blob for m2 or a leftover temporary file would both fail
    // here.
    EXPECT_EQ(test::names_in(s.blobs()), std::set<std::string>{"m1.blob"});
}
