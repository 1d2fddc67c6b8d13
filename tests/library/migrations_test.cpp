// The baseline schema, the numbered steps, schema backups and the folder backup before an upgrade.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/schema_backup.hpp"
#include "db/schema_baseline.hpp"
#include "db/vault_db_support.hpp"
#include "library/open.hpp"
#include "support/error_of.hpp"

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// A keyed connection to `path` without any schema work.
std::unique_ptr<db::Connection> open_keyed(const std::string& path, const vault::Vault& vault) {
    auto conn = db::Connection::open(path, db::vault_open_flags());
    // The key has to be given before any statement reads the file, because the encrypted pages
    // can't be read without it.
    conn->exec("PRAGMA key = \"" + db::key_literal(vault) + "\";");
    // SQLite keeps this setting per connection, not in the file, so each connection opened here
    // has to turn it on again.
    conn->exec("PRAGMA foreign_keys = ON;");
    return conn;
}

// A library as release `version` left it: the baseline and the steps up to that version.
void make_library_at(const std::string& path, const vault::Vault& vault, int version) {
    auto conn = open_keyed(path, vault);
    db::run_migrations_to(*conn, version);
    // The folder goes in before the card that refers to it, as foreign keys are enforced on this
    // connection. The card matters beyond that: upgrade steps that rewrite cards need at least one
    // row to work on.
    conn->exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'Fantasy', 1)");
    conn->exec("INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('c1', 'f1', 'A', '/x', 1, 1)");
}

int open_counting_upgrades(const std::string& path, vault::Vault& vault) {
    int upgrades = 0;
    // The returned connection is dropped at the end of this statement, so the database is closed
    // again before the caller looks at its files or reopens it. The count tells how often the
    // upgrade callback ran, not how many steps did.
    library::open_database(path, vault, [&] { ++upgrades; });
    return upgrades;
}

}  // namespace

TEST(Baseline, NewDatabaseShape) {
    VaultFolder v;
    auto conn = open_keyed(v.db_path(), v.vault);
    // Only the baseline runs here, none of the numbered steps, so folders has seven columns;
    // "kind" appears once the steps have run too.
    db::apply_baseline(*conn);
    EXPECT_EQ(column_names(*conn, "folders"),
              (std::vector<std::string>{"id", "parent_id", "name", "sort_order", "created_at", "hidden", "show_nested"}));
    // cards_fts is counted as well because sqlite_master lists virtual tables with type 'table'.
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('folders','cards',"
                               "'tags','card_tags','collections','collection_cards','chats','worldbooks','settings',"
                               "'card_snapshots','cards_fts')"),
              11);
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ("
                               "'idx_folders_parent','idx_cards_folder','idx_chats_card','idx_card_snapshots_card')"),
              4);
    {
        // The inner block finalizes this statement before the baseline runs a second time on the
        // same connection.
        auto mode = conn->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.get_text(0), "wal");
    }
    // A second run changes nothing; its additions fail only as tolerated duplicates.
    conn->exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'A', 1)");
    db::apply_baseline(*conn);
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(column_names(*conn, "folders").size(), 7u);
}

TEST(Baseline, DuplicateColumnTextIsToleratedInAnyCase) {
    // SQLite reports a repeated column with its general error code, so the message text is what
    // tells it from a real failure such as a missing table.
    EXPECT_TRUE(db::is_duplicate_column("duplicate column name: image"));
    EXPECT_TRUE(db::is_duplicate_column("DUPLICATE COLUMN NAME: IMAGE"));
    EXPECT_FALSE(db::is_duplicate_column("no such table: cards"));
}

TEST(Baseline, AddsWhatAnUnversionedLibraryLacks) {
    VaultFolder v;
    auto conn = open_keyed(v.db_path(), v.vault);
    // A folders table from before hidden and show_nested. Creating the table only if absent would
    // leave it like this, so the baseline has to add the two columns itself, and the existing row
    // must then read 0 in both.
    conn->exec("CREATE TABLE folders (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
               "sort_order INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
               "INSERT INTO folders (id, name, created_at) VALUES ('f1', 'A', 1);");
    db::apply_baseline(*conn);
    EXPECT_EQ(query_int(*conn, "SELECT hidden + show_nested FROM folders WHERE id='f1'"), 0);
}

TEST(Baseline, ForeignKeysCascadeAsDeclared) {
    VaultFolder v;
    auto conn = library::open_database(v.db_path(), v.vault, [] {});
    // Deleting c2 takes its chat v1 with it. Deleting 'root' takes the subfolder 'sub', and card
    // c1, which sat in 'sub', stays but loses its folder.
    conn->exec(R"SQL(
        INSERT INTO folders (id, name, created_at) VALUES ('root', 'R', 1);
        INSERT INTO folders (id, parent_id, name, created_at) VALUES ('sub', 'root', 'S', 1);
        INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('c1', 'sub', 'A', '/a', 1, 1);
        INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c2', 'B', '/b', 1, 1);
        INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v1', 'c2', '/v', 1, 1);
        INSERT INTO card_snapshots (card_id, ts, blob) VALUES ('c2', 1, 'x');
        DELETE FROM cards WHERE id='c2';
        DELETE FROM folders WHERE id='root';
    )SQL");
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM chats"), 0);
    // Unlike chats, snapshots outlive their card: c2 is gone, yet its one snapshot row remains.
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM card_snapshots"), 1);
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(query_int(*conn, "SELECT folder_id IS NULL FROM cards WHERE id='c1'"), 1);
}

TEST(Migrations, NewDatabaseGetsEveryStepWithoutBackups) {
    VaultFolder v;
    // All the steps run here, yet the callback count is 0: a new database isn't reported as an
    // upgrade.
    EXPECT_EQ(open_counting_upgrades(v.db_path(), v.vault), 0);
    auto conn = open_keyed(v.db_path(), v.vault);
    EXPECT_EQ(db::user_version(*conn), 23);
    auto names = conn->prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    int expected = 1;
    while (names.step()) {
        EXPECT_EQ(names.get_int64(0), expected);
        // Version 1 has no entry in migrations(), whose first element is version 2. Version 3 is
        // therefore read from index 1.
        if (expected >= 2) {
            EXPECT_EQ(names.get_text(1), db::migrations()[expected - 2].name);
        }
        ++expected;
    }
    // The counter starts at 1 and rises once per row, so ending on 24 means 23 rows, and the check
    // inside the loop rules out gaps.
    EXPECT_EQ(expected, 24);
    EXPECT_EQ(column_names(*conn, "cards"),
              (std::vector<std::string>{"id", "folder_id", "name", "creator", "spec_source", "favorite", "blob_path",
                                        "image", "tags", "notes", "description", "personality", "scenario",
                                        "created_at", "updated_at", "search_text", "features", "ovik_id",
                                        "ovik_version_id", "ovik_version_num", "ovik_indexed", "site_scanned",
                                        "update_status", "update_version_num", "char_name", "extras"}));
    EXPECT_EQ(column_names(*conn, "chats"),
              (std::vector<std::string>{"id", "card_id", "title", "blob_path", "msg_count", "created_at", "updated_at",
                                        "note", "temp_persona", "art", "group_size"}));
    EXPECT_EQ(column_names(*conn, "folders").back(), "kind");
    EXPECT_FALSE(fs::exists(v.dir / "folder-backups"));
    for (const auto& name : names_in(v.dir.path())) EXPECT_EQ(name.find(".bak-v"), std::string::npos) << name;
}

TEST(Migrations, OlderLibraryIsBackedUpThenUpgraded) {
    VaultFolder v;
    // One version behind the newest, so exactly one step, 23, is left to run.
    make_library_at(v.db_path(), v.vault, 22);
    EXPECT_EQ(open_counting_upgrades(v.db_path(), v.vault), 1);

    EXPECT_TRUE(fs::exists(v.db_path() + ".bak-v22"));
    EXPECT_TRUE(fs::exists(v.db_path() + ".bak-v22-wal") || fs::exists(v.db_path() + ".bak-v22-shm"));
    // The copy is the encrypted file at version 22.
    {
        // Opening the copy with the vault's key and reading 22 shows both that it is a usable
        // encrypted database and that it was taken before the step ran.
        auto copy = open_keyed(v.db_path() + ".bak-v22", v.vault);
        EXPECT_EQ(db::user_version(*copy), 22);
    }
    EXPECT_EQ(names_in(v.dir / "folder-backups").size(), 1u);

    auto conn = open_keyed(v.db_path(), v.vault);
    EXPECT_EQ(db::user_version(*conn), 23);
    EXPECT_TRUE(conn->table_exists("sync_heads"));
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE version=23"), 1);

    // At the current version nothing more happens.
    EXPECT_EQ(open_counting_upgrades(v.db_path(), v.vault), 0);
    // Still one entry: the second open made no further folder backup.
    EXPECT_EQ(names_in(v.dir / "folder-backups").size(), 1u);
}

TEST(Migrations, UnversionedLibraryRunsEverythingWithoutTheUpgradeNote) {
    VaultFolder v;
    {
        auto conn = open_keyed(v.db_path(), v.vault);
        // A table exists but user_version was never set, so it reads 0, just as in an empty new
        // file. What tells the two apart is the content: this one gets a .bak-v0 copy, a new
        // database gets none.
        conn->exec("CREATE TABLE cards (id TEXT PRIMARY KEY, folder_id TEXT, name TEXT NOT NULL, creator TEXT, "
                   "spec_source TEXT, favorite INTEGER NOT NULL DEFAULT 0, blob_path TEXT NOT NULL, "
                   "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                   "INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'A', '/x', 1, 1);");
    }
    EXPECT_EQ(open_counting_upgrades(v.db_path(), v.vault), 0);
    EXPECT_TRUE(fs::exists(v.db_path() + ".bak-v0"));
    auto conn = open_keyed(v.db_path(), v.vault);
    EXPECT_EQ(db::user_version(*conn), 23);
    // The row written before the upgrade is kept, and the columns added to it hold NULL.
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM cards WHERE id='c1' AND extras IS NULL AND image IS NULL"), 1);
}

TEST(Migrations, NewerDatabaseIsLeftAlone) {
    VaultFolder v;
    make_library_at(v.db_path(), v.vault, 23);
    // The temporary connection lives until the end of the full statement, so the file is closed
    // again before the next open. 30 lies above the newest known version, 23.
    open_keyed(v.db_path(), v.vault)->exec("PRAGMA user_version = 30;");
    EXPECT_EQ(open_counting_upgrades(v.db_path(), v.vault), 0);
    EXPECT_EQ(db::user_version(*open_keyed(v.db_path(), v.vault)), 30);
    EXPECT_FALSE(fs::exists(v.db_path() + ".bak-v30"));
}

TEST(Migrations, FailedStepRollsBackThatStepOnly) {
    VaultFolder v;
    make_library_at(v.db_path(), v.vault, 2);
    // The trigger fires once per updated row, so it relies on the card make_library_at inserted;
    // with an empty cards table step 3 would pass. RAISE(ABORT) supplies the text that ends the
    // expected message.
    open_keyed(v.db_path(), v.vault)
        ->exec("CREATE TRIGGER no_updates BEFORE UPDATE ON cards BEGIN SELECT RAISE(ABORT, 'updates refused'); END;");
    EXPECT_EQ(error_of([&] { open_counting_upgrades(v.db_path(), v.vault); }),
              "migration v3 (cards_reindex_search_text) failed: updates refused");
    auto conn = open_keyed(v.db_path(), v.vault);
    // Still 2: the version number isn't moved on when its step fails, so the next open tries step
    // 3 again.
    EXPECT_EQ(db::user_version(*conn), 2);
    EXPECT_FALSE(conn->in_transaction());
}

TEST(Migrations, FolderBackupFailureStopsTheUpgrade) {
    VaultFolder v;
    make_library_at(v.db_path(), v.vault, 20);
    // A plain file takes the name the backup folder needs, so the folder can't be created.
    write_file(v.dir / "folder-backups", "a file where the folder should be");
    const std::string text = error_of([&] { open_counting_upgrades(v.db_path(), v.vault); });
    // Only the start is compared, since the rest of the message depends on the cause.
    EXPECT_TRUE(text.starts_with("folder backup before migrating failed: ")) << text;
    EXPECT_TRUE(fs::exists(v.db_path() + ".bak-v20"));  // the file backup came first
    // No step ran without a complete backup: the version is the one the library had before.
    EXPECT_EQ(db::user_version(*open_keyed(v.db_path(), v.vault)), 20);
}

TEST(SchemaBackups, PrunedToTheFiveNewest) {
    VaultFolder v;
    const std::string base = v.db_path() + ".bak-v";
    // With the v21 copy made by the upgrade below there are seven numbered backups, so the two
    // lowest, 3 and 5, must go along with their -wal and -shm files. The order has to be numeric:
    // sorted as text, "9" comes after "21" and "3" would outrank "18".
    for (int n : {3, 5, 9, 12, 18, 20}) write_file(base + std::to_string(n), "x");
    for (const char* s : {"-wal", "-shm"}) {
        write_file(base + "3" + s, "x");
        write_file(base + "5" + s, "x");
    }
    // Neither name has a number after ".bak-v", so they are not deleted and don't use up any of
    // the five places.
    write_file(base + "old", "not a backup");
    write_file(base + "-wal", "not a backup either");
    make_library_at(v.db_path(), v.vault, 21);
    open_counting_upgrades(v.db_path(), v.vault);

    std::set<std::string> backups;
    for (const auto& name : names_in(v.dir.path()))
        if (name.find(".bak-v") != std::string::npos) backups.insert(name);
    std::set<std::string> expected{"ovik.db.bak-vold", "ovik.db.bak-v-wal", "ovik.db.bak-v9", "ovik.db.bak-v12",
                                   "ovik.db.bak-v18", "ovik.db.bak-v20", "ovik.db.bak-v21"};
    // Whether the v21 copy has side files depends on what lay beside the database when it was
    // copied, so they are expected only if present.
    for (const char* s : {"-wal", "-shm"})
        if (fs::exists(base + "21" + s)) expected.insert(std::string("ovik.db.bak-v21") + s);
    EXPECT_EQ(backups, expected);
}

TEST(Migrations, CommitOrRollbackLeavesNoTransactionOpen) {
    VaultFolder v;
    auto conn = library::open_database(v.db_path(), v.vault, [] {});
    // The transaction is left open on purpose; the row counted below shows that it was committed,
    // not rolled back.
    conn->exec("BEGIN; INSERT INTO folders (id, name, created_at) VALUES ('f', 'F', 1);");
    db::commit_or_rollback(*conn);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM folders"), 1);
    EXPECT_THROW(db::commit_or_rollback(*conn), db::DbError);  // no transaction to commit
}
