// Folder backups through their commands: taking, listing, pruning and restoring.
#include "media/folder_backup_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "db/data_root.hpp"
#include "media/folder_items.hpp"
#include "media/folder_tree.hpp"
#include "media/vault_library.hpp"
#include "support/error_of.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using Json = nlohmann::json;

// A vault, a database and a data root shared by the tests below. `vault` and `db` refer into
// `lib`, so `lib` must be declared before them.
struct Backups : ::testing::Test {
    test::VaultLibrary lib;
    vault::Vault& vault = lib.v.vault;
    db::Db& db = lib.db;
    db::DataRoot root;
    // Makes the library's temporary folder the data root, so the commands write their backups
    // where folder() looks.
    void SetUp() override { root.set(lib.v.dir.path()); }
    std::string folder() const { return lib.v.dir / "folder-backups"; }
    // The values are pasted into the SQL text, so ids must not contain a quote. Without a folder
    // id the card is unfiled, stored as NULL.
    void card(const std::string& id, const std::optional<std::string>& folder_id) {
        lib.exec("INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('" + id + "', " +
                 (folder_id ? "'" + *folder_id + "'" : "NULL") + ", 'N', '/b', 1, 1)");
    }
    // Empty when the card is unfiled, which is how the tests tell "moved out" from "in another
    // folder".
    std::optional<std::string> folder_of(const std::string& id) {
        auto conn = db.lock();
        auto stmt = conn->prepare("SELECT folder_id FROM cards WHERE id=?1");
        stmt.bind_all(id).query_row();
        return stmt.get_text_opt(0);
    }
    // Puts any JSON in place as a backup, sealed with the present key, so tests can build contents
    // that folder_backup_now would not write. It makes the folder itself, since it may run before
    // the first backup. The vault must be unlocked.
    void sealed_file(const std::string& name, const Json& j) {
        fs::create_directories(folder());
        const auto sealed = vault::seal_with_vault_key(vault, core::as_bytes(j.dump()));
        core::write_atomic(folder() + "/" + name, std::span<const std::uint8_t>(sealed));
    }
    // The folder must exist, because directory_iterator throws otherwise.
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(Backups, NowListAndPrune) {
    EXPECT_TRUE(folder_backups_list(vault, root).empty());  // no folder yet
    const std::string a = folder_create(vault, db, "A", std::nullopt, std::nullopt).id;
    folder_create(vault, db, "L", std::nullopt, "lorebook");
    card("c1", a);
    card("c2", a);
    // An unfiled card; it is not among the 2 cards the backup reports below.
    card("c3", std::nullopt);
    const std::string first = folder_backup_now(db, vault, root, std::nullopt);
    EXPECT_TRUE(first.starts_with("folders-") && first.ends_with(".zcfolders"));
    // Another key's file, a truncated one and an odd name are left out of the list.
    test::VaultFolder other;
    // Sealed with another vault's key, so this vault can't open it despite the well-formed name.
    const auto foreign = vault::seal_with_vault_key(other.vault, core::as_bytes(std::string("{}")));
    core::write_atomic(folder() + "/folders-1.zcfolders", std::span<const std::uint8_t>(foreign));
    core::write_atomic(folder() + "/folders-2.zcfolders", std::string_view("OVIK1"));
    sealed_file("notes.txt", Json{{"format", "qelchat-folder-backup"}});
    // Unlike notes.txt, the copy has the right extension and readable contents, so it is listed.
    // That makes two entries, and as both hold the same data, list[0] may be either.
    fs::copy_file(folder() + "/" + first, folder() + "/copy.zcfolders");
    const auto list = folder_backups_list(vault, root);
    ASSERT_EQ(list.size(), 2u);
    nlohmann::ordered_json j = list[0];
    // "requested" is the reason stored when none is given. The two folders are A and L, so folders
    // of both kinds count.
    EXPECT_EQ(j["reason"], "requested");
    EXPECT_EQ(j["folders"], 2);
    EXPECT_EQ(j["cards"], 2);

    // Many in a row: new names within one millisecond get -2, -3...; five well-named ones stay
    // beside the odd names.
    std::set<std::string> written;
    for (int i = 0; i < 8; ++i) written.insert(folder_backup_now(db, vault, root, "r" + std::to_string(i)));
    // A set would swallow a repeated name, so a size of 8 proves that each backup got its own.
    EXPECT_EQ(written.size(), 8u);
    sealed_file("folders-99999999999999.zcfolders", Json{{"format", "qelchat-folder-backup"}, {"created_at", 99}});
    const std::string last = folder_backup_now(db, vault, root, "");
    auto left = names();
    EXPECT_TRUE(left.contains(last));
    EXPECT_TRUE(left.contains("folders-99999999999999.zcfolders"));  // a stamp ahead of the clock
    EXPECT_TRUE(left.contains("notes.txt"));
    EXPECT_TRUE(left.contains("copy.zcfolders"));
    std::size_t well_named = 0;
    for (const auto& n : left)
        if (n.starts_with("folders-")) ++well_named;
    // Thirteen files with this prefix were written in all: the first, the two unreadable ones, the
    // eight in the loop, the one ahead of the clock and the last. Pruning leaves five, and files
    // with other names don't use up a place.
    EXPECT_EQ(well_named, 5u);
    lib.v.vault.take_and_wipe();
    // Taken after the key is wiped, to show that a refused backup neither adds a file nor prunes
    // one.
    const auto before = names();
    EXPECT_EQ(error_of([&] { folder_backup_now(db, vault, root, std::nullopt); }), "vault is locked");
    EXPECT_EQ(names(), before);
}

TEST_F(Backups, RestorePutsTheOrganisationBack) {
    // The state to be saved: A1 inside A, a separate lorebook folder, a card in each of the first
    // two, one filed lorebook and two settings.
    const std::string a = folder_create(vault, db, "A", std::nullopt, std::nullopt).id;
    const std::string a1 = folder_create(vault, db, "A1", a, std::nullopt).id;
    const std::string lore = folder_create(vault, db, "Lore", std::nullopt, "lorebook").id;
    card("kept", a1);
    card("nulled", a);
    folder_items_set(vault, db, "lorebook", {"w1"}, lore);
    lib.exec("INSERT INTO settings (key, blob) VALUES ('library_home', 'HOME'), ('library_views', 'VIEWS')");
    const std::string file = folder_backup_now(db, vault, root, std::nullopt);

    // The present state differs: a new folder, a new card in it, moved cards, another filing.
    const std::string b = folder_create(vault, db, "B", std::nullopt, std::nullopt).id;
    // A1 is gone before the restore, so it has to come back under its old id for the check on
    // "kept" to hold.
    folder_delete(vault, db, a1);
    card("new_in_a", a);
    card("new_in_b", b);
    lib.exec("UPDATE cards SET folder_id='" + b + "' WHERE id='kept'");
    // w2 is filed after the backup, in a folder the backup knows. It stays filed, and w1 is filed
    // beside it, which gives the two items counted below.
    folder_items_set(vault, db, "lorebook", {"w2"}, lore);
    lib.exec("UPDATE settings SET blob='CHANGED' WHERE key='library_home'");

    const auto counts = folder_backup_restore(db, vault, root, file);
    nlohmann::ordered_json j = counts;
    // Folders are A, A1 and Lore. Cards are those in a folder afterwards: "kept", "nulled" and
    // "new_in_a"; "new_in_b" has lost its folder and is not counted.
    EXPECT_EQ(j.dump(), R"({"folders":3,"cards":3,"items":2})");
    EXPECT_EQ(folder_of("kept"), a1);
    EXPECT_EQ(folder_of("nulled"), a);
    EXPECT_EQ(folder_of("new_in_a"), a);             // its folder is in the backup
    EXPECT_EQ(folder_of("new_in_b"), std::nullopt);  // its folder is not
    EXPECT_EQ(folder_items_list(db, "lorebook").size(), 2u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM settings WHERE key='library_home' AND blob='HOME'"), 1);
    // Restoring the same file again has to work on a library that already holds its folders, and
    // the file must still be there after the first restore.
    const auto again = folder_backup_restore(db, vault, root, file);
    EXPECT_EQ(again.folders, counts.folders);
    // Each restore first took a backup of its own.
    bool before_restore = false;
    // The reason names the restored file. The whole list is searched, so its order doesn't matter.
    for (const auto& info : folder_backups_list(vault, root)) before_restore = before_restore || info.reason == "before restoring " + file;
    EXPECT_TRUE(before_restore);
}

TEST_F(Backups, EdgesOfTheBackupFile) {
    const std::string a = folder_create(vault, db, "A", std::nullopt, std::nullopt).id;
    card("c", a);
    // One file with several edges: a folder whose parent is absent, a folder without an id, a card
    // saved as unfiled, an item in an absent folder and a setting saved as null. Its name lacks
    // the "folders-" prefix, which a restore does not ask for.
    sealed_file("edge.zcfolders",
                Json{{"format", "qelchat-folder-backup"},
                     {"folders", Json::array({{{"id", "x"}, {"parent_id", "absent"}, {"name", "X"}, {"created_at", 1}},
                                              {{"name", "no id"}, {"created_at", 1}}})},
                     {"card_folders", Json::array({{{"id", "c"}, {"folder_id", nullptr}}})},
                     {"folder_items", Json::array({{{"kind", "lorebook"}, {"item_id", "w"}, {"folder_id", "absent"}}})},
                     {"settings", {{"library_home", nullptr}}}});
    lib.exec("INSERT INTO settings (key, blob) VALUES ('library_home', 'HOME'), ('library_views', 'VIEWS')");
    const auto counts = folder_backup_restore(db, vault, root, "edge.zcfolders");
    EXPECT_EQ(counts.folders, 1u);  // the one without an id is skipped
    EXPECT_EQ(counts.cards, 0u);
    EXPECT_EQ(counts.items, 0u);
    // A parent that is not in the backup becomes NULL, which puts the folder at the top level. The
    // entry names no kind, so it gets 'card'.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE id='x' AND parent_id IS NULL AND kind='card'"), 1);
    // The card was in A before the restore; the null saved for it takes it out.
    EXPECT_EQ(folder_of("c"), std::nullopt);
    // A setting saved as null is deleted, while library_views, which the backup doesn't mention at
    // all, keeps its value.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM settings WHERE key='library_home'"), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM settings WHERE key='library_views'"), 1);
}

TEST_F(Backups, AFailingRestoreChangesNothing) {
    const std::string a = folder_create(vault, db, "A", std::nullopt, std::nullopt).id;
    card("c", a);
    // Refused by name alone, as none of these files exist: an empty name, both kinds of path
    // separator, leading dots and a wrong extension.
    for (const std::string bad : {"", "a/b.zcfolders", "a\\b.zcfolders", "..x.zcfolders", "x.zcfolder", "a.zcfolder"})
        EXPECT_EQ(error_of([&] { folder_backup_restore(db, vault, root, bad); }), "not a folder backup file name") << bad;
    // These three can be unsealed and parsed; each fails on its contents, with a text of its own.
    sealed_file("nolist.zcfolders", Json{{"format", "qelchat-folder-backup"}});
    sealed_file("badfolder.zcfolders", Json{{"format", "qelchat-folder-backup"}, {"folders", Json::array({1})}});
    sealed_file("other.zcfolders", Json{{"format", "something-else"}, {"folders", Json::array()}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nolist.zcfolders", "backup has no folder list"},
        {"badfolder.zcfolders", "a folder in the backup is not an object"},
        {"other.zcfolders", "not a folder backup"},
    };
    for (const auto& [file, text] : cases) {
        EXPECT_EQ(error_of([&] { folder_backup_restore(db, vault, root, file); }), text);
        // After each failure the card is still in A, and A is still the only folder.
        EXPECT_EQ(folder_of("c"), a);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders"), 1);
    }
    // The backup made ahead of a restore stays even when the restore fails, so it is taken before
    // the missing folder list is reported.
    bool taken = false;
    for (const auto& info : folder_backups_list(vault, root)) taken = taken || info.reason == "before restoring nolist.zcfolders";
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace ovik::media
