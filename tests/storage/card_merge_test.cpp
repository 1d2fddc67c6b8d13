// Merge-import: the import becomes the existing card's content under its id.
#include "storage/card_merge.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::error_of;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Merges an imported document into an existing card and checks what comes from each side. The
// import supplies the content, while the target keeps its id, its place in the library and the
// stored pictures that the import does not replace. `Merge` saves an old card, plants picture
// files by key, runs the import and reads the stored document back. The row, the document and the
// files are then checked separately, because a merge touches all of them. The target has to exist
// as a card beforehand, otherwise nothing may be written.
Json asset(const std::string& type, const std::string& name, const std::string& uri) {
    return {{"type", type}, {"name", name}, {"uri", uri}};
}
// The key after the scheme is also the stem of the .img file that `picture` writes, which ties an
// asset to its file.
std::string stored(const std::string& key) { return "qelchat-asset://" + key; }

struct Merge : test::CardShelf {
    void picture(const std::string& key) {
        fs::create_directories(images_folder());
        core::write_atomic(images_folder() + "/" + key + ".img", std::string_view("p"));
    }
    bool pic(const std::string& key) { return fs::exists(images_folder() + "/" + key + ".img"); }
    void merge(const Json& doc, const std::string& target) {
        card_merge_import_at(root, images, v.vault, db, doc.dump(), false, target, clock);
    }
    // The loaded document is dereferenced at once, so this is for ids known to have a stored card.
    Json doc(const std::string& id) { return *card_stored_load(v.vault, db, id); }
};

TEST(CardMerge, CarriesOverStoredPicturesTheImportDoesNotReplace) {
    const Json a = asset("emotion", "happy", stored("asset_a"));
    const Json b = asset("background", "castle", stored("asset_b"));
    const Json web = asset("emotion", "web", "https://example.org/x.png");
    const Json data_uri = asset("emotion", "inline", "data:image/png;base64,AAAA");
    struct Case {
        std::string what;
        Json incoming;  // null: no data.assets
        bool incoming_picture_stored;
        Json expected;
        bool a_deleted;
    };
    const Json c = asset("emotion", "happy", stored("asset_c"));
    // "c" takes the place of "a" only if its own picture is really there; then the file of "a" is
    // deleted. Without that file "a" is carried over beside "c", so no picture is lost. In the
    // last case "a" is already in the import and is not added twice. The old web and inline assets
    // appear in none of the results, since only stored pictures are carried over.
    const std::vector<Case> cases = {
        {"same type and name, picture present", Json::array({c}), true, Json::array({c, b}), true},
        {"same type and name, picture missing", Json::array({c}), false, Json::array({c, a, b}), false},
        {"no incoming assets", nullptr, true, Json::array({a, b}), false},
        {"a repeated URI", Json::array({a}), true, Json::array({a, b}), false},
    };
    for (const auto& k : cases) {
        Merge s;
        Json old = card("m", "Old");
        old["data"]["assets"] = Json::array({a, web, b, data_uri});
        s.save(old);
        s.picture("asset_a");
        s.picture("asset_b");
        if (k.incoming_picture_stored) s.picture("asset_c");
        // The import has an id of its own, which must give way to the target's "m".
        Json in = card("other-id", "New");
        if (!k.incoming.is_null()) in["data"]["assets"] = k.incoming;
        s.merge(in, "m");
        const Json merged = s.doc("m");
        EXPECT_EQ(merged["id"], "m") << k.what;
        EXPECT_EQ(merged["data"]["assets"], k.expected) << k.what;
        // The old file may go only when no asset in the merged card points to it any more.
        EXPECT_EQ(!s.pic("asset_a"), k.a_deleted) << k.what;
        EXPECT_TRUE(s.pic("asset_b")) << k.what;
    }
}

TEST(CardMerge, RowKeepsItsPlaceAndTakesTheDerivedFields) {
    Merge s;
    s.exec("INSERT INTO folders (id, name, created_at) VALUES ('f', 'F', 1)");
    // The slash and the colon cannot go into a file name, so this card's blob is expected as
    // m_1_x.blob.
    Json old = card("m/1:x", "Old");
    old["org"] = {{"tags", {"keep"}}};
    s.save(old, "f");
    // These columns are set in the row alone, so if the merge rebuilt the row from the documents
    // their values would be lost.
    s.exec("UPDATE cards SET favorite=1, notes='mine', image='image/png', update_status='new', update_version_num=3, "
           "ovik_id='abc', ovik_version_id=7 WHERE id='m/1:x'");
    const auto created = s.count("SELECT created_at FROM cards WHERE id='m/1:x'");
    // Moving the clock by 90 seconds separates the two times: `created_at` must stay at the old
    // value and `updated_at` must take the new one.
    s.clock.advance(std::chrono::seconds(90));
    Json in = card("x", "New name", {{"description", "fresh"}});
    // The import names another tag and a null folder. Neither may win over the "keep" tag and
    // folder "f" of the existing row.
    in["org"] = {{"tags", {"other"}}, {"folder_id", nullptr}};
    s.merge(in, "m/1:x");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE id='m/1:x' AND folder_id='f' AND favorite=1 AND tags='keep' "
                      "AND notes='mine' AND image='image/png' AND name='New name' AND description='fresh'"),
              1);
    EXPECT_EQ(s.count("SELECT created_at FROM cards WHERE id='m/1:x'"), created);
    EXPECT_EQ(s.count("SELECT updated_at FROM cards WHERE id='m/1:x'"), s.now_secs());
    // The link changed (none now): the update marks go.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE update_status IS NULL AND ovik_id IS NULL"), 1);
    EXPECT_TRUE(fs::exists(s.blobs() + "/m_1_x.blob"));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE blob_path LIKE '%/m_1_x.blob'"), 1);
}

TEST(CardMerge, UnchangedLinkKeepsTheUpdateMarks) {
    Merge s;
    s.save(card("m", "Old"));
    s.exec("UPDATE cards SET update_status='new', update_version_num=3");
    // Here the link is absent on both sides, which counts as unchanged, so the marks survive,
    // unlike in the test above.
    s.merge(card("m", "New"), "m");  // no link before, none after
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE update_status='new' AND update_version_num=3"), 1);
}

TEST(CardMerge, AnUnknownTargetWritesNoFile) {
    Merge s;
    s.save(card("c", "C"));
    fs::create_directories(s.blobs());
    // A chat's blob lies in the same folder as the card blobs. The target "vode_X" therefore names
    // a real file but no card, and if the file were taken as proof of a card, the chat would be
    // overwritten.
    core::write_atomic(s.blobs() + "/vode_X.blob", std::string_view("a chat"));
    Json in = card("x", "X");
    // The inline picture gives the merge something to store, so a picture written too early would
    // show up as a file.
    in["data"]["assets"] = Json::array({asset("avatar", "a", "data:image/png;base64,AAAA")});
    for (const std::string& target : {std::string("vode_X"), std::string("ghost")}) {
        EXPECT_EQ(error_of([&] { s.merge(in, target); }), "The card to merge into no longer exists.");
        EXPECT_FALSE(s.pic(card_safe_id(target)));
    }
    EXPECT_FALSE(fs::exists(s.blobs() + "/ghost.blob"));
    // The chat must still hold its original bytes, not merely exist.
    EXPECT_EQ(core::read_file(s.blobs() + "/vode_X.blob"), (std::vector<std::uint8_t>{'a', ' ', 'c', 'h', 'a', 't'}));
    // The target exists this time, so the refusal comes from the import itself being an array.
    EXPECT_EQ(error_of([&] { s.merge(Json::array(), "c"); }), "card is not a JSON object");
}

}  // namespace
