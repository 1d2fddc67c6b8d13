// The sweep of pictures nothing in the library names any more.
#include "storage/picture_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::error_of;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Writes picture files and sealed texts into a test library, hands the picture keys to
// content_blob_paths, and checks by file existence which pictures it deleted. Where a text names a
// picture, it does so by the bare 32-character id, while the keys handed over carry the chatimg_
// prefix, so the sweep has to match the two forms. The remaining tests cover the opposite risk:
// what happens when the texts, their files or the database cannot be reached.
std::string pic_key(char c) { return "chatimg_" + std::string(32, c); }
std::string bare(char c) { return std::string(32, c); }

struct Sweep : ::testing::Test {
    test::CardLibrary lib;
    void SetUp() override {
        fs::create_directories(lib.images_folder());
        fs::create_directories(lib.blobs());
        // item() gives its chats the card_id 'c', so this row is the card they belong to.
        lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c', 'C', '/c', 1, 1)");
    }
    void picture(const std::string& key) {
        core::write_atomic(lib.images_folder() + "/" + key + ".img", std::string_view("p"));
    }
    bool pic(const std::string& key) { return fs::exists(lib.images_folder() + "/" + key + ".img"); }
    // Puts the text only in the sealed blob, never in the row, so the sweep has to open the file
    // to find a reference. A table other than "chats" goes to forge_sessions. The id and path are
    // pasted into the SQL and must hold no single quote.
    void item(const std::string& table, const std::string& id, const std::string& text) {
        const std::string path = lib.blobs() + "/" + id + ".blob";
        test::write_sealed(lib.v.vault, path, Json{{"t", text}});
        if (table == "chats")
            lib.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('" + id + "', 'c', '" +
                     path + "', 1, 1)");
        else
            lib.exec("INSERT INTO forge_sessions (id, name, blob_path, created_at, updated_at) VALUES ('" + id +
                     "', 'F', '" + path + "', 1, 1)");
    }
    void sweep(std::vector<std::string> keys) {
        content_blob_paths(lib.db, lib.v.vault, lib.images_folder(), std::move(keys));
    }
};

TEST_F(Sweep, KeepsWhatAnythingNamesByItsBareId) {
    item("chats", "v1", "see " + bare('a'));
    item("forge_sessions", "f1", "uses " + bare('b'));
    settings_write(lib.db, lib.v.vault, "theme", "{\"bg\":\"" + bare('c') + "\"}");
    settings_write(lib.db, lib.v.vault, "exchanges_log", bare('d'));  // a log, not a reference
    // Keys a, b and c each have one referrer of a different kind: a chat, a forge session and a
    // setting. The id of d stands only in the log and that of e nowhere.
    const std::vector<std::string> keys = {pic_key('a'), pic_key('b'), pic_key('c'), pic_key('d'), pic_key('e'),
                                           "x" + pic_key('a'), "theme_bg_1"};
    for (const auto& k : keys) picture(k);
    sweep(keys);
    const std::vector<std::pair<std::string, bool>> expected = {
        {pic_key('a'), true},      {pic_key('b'), true},  {pic_key('c'), true}, {pic_key('d'), false},
        {pic_key('e'), false},     {"x" + pic_key('a'), true},  // a prefix before "chatimg_" does not matter
        {"theme_bg_1", true},  // no "chatimg_": never swept
    };
    for (const auto& [k, survives] : expected) EXPECT_EQ(pic(k), survives) << k;
}

TEST_F(Sweep, DeletesNothingWhenTheLibraryCannotBeRead) {
    item("chats", "v1", "nothing");
    picture(pic_key('e'));
    // Locked only after item() has sealed its blob. The chat can then no longer be opened, so
    // picture e must stay even though nothing names it.
    lib.lock_vault();
    EXPECT_EQ(error_of([&] { sweep({pic_key('e')}); }), "vault is locked");
    EXPECT_TRUE(pic(pic_key('e')));

    // A detached blobs folder: nothing is shown unreferenced, and no failure.
    test::CardLibrary detached;
    fs::create_directories(detached.images_folder());
    // The blob path lies in a "gone" folder that this test never creates.
    detached.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c', 'C', '/c', 1, 1);"
                  "INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v', 'c', '" +
                  detached.blobs() + "/gone/v.blob', 1, 1)");
    core::write_atomic(detached.images_folder() + "/" + pic_key('e') + ".img", std::string_view("p"));
    content_blob_paths(detached.db, detached.v.vault, detached.images_folder(), {pic_key('e')});
    EXPECT_TRUE(fs::exists(detached.images_folder() + "/" + pic_key('e') + ".img"));
}

TEST_F(Sweep, AMissingFileInAnExistingFolderNamesNothing) {
    // The parent folder exists here, since SetUp made it, so the absent file counts as a chat
    // without references and e is deleted.
    lib.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v', 'c', '" + lib.blobs() +
             "/missing.blob', 1, 1)");
    picture(pic_key('e'));
    sweep({pic_key('e')});
    EXPECT_FALSE(pic(pic_key('e')));
    db::Db closed;
    EXPECT_EQ(error_of([&] { content_blob_paths(closed, lib.v.vault, lib.images_folder(), {pic_key('e')}); }),
              "db not initialized");
    // With no keys to check, the call returns before it needs the database, so even an unopened
    // one raises nothing.
    EXPECT_EQ(error_of([&] { content_blob_paths(closed, lib.v.vault, lib.images_folder(), {}); }), "<no error>");
}

}  // namespace
