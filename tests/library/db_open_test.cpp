// Opening, keying, converting and initialising the vault database.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"
#include "library/backfill.hpp"
#include "library/db_init.hpp"
#include "library/open.hpp"
#include "media/images_dir.hpp"
#include "vault/vault_registry.hpp"
#include "support/error_of.hpp"

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// The state of one program run. A second instance on the same files acts as a fresh start, with
// its own connection holder, registry and counters; the counters tell how often each hook was
// called.
struct InitStates {
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;
    vault::VaultRegistry registry;
    int upgrades = 0;
    int backfills = 0;

    // Runs the real initialisation with counting hooks in place of the upgrade note and the
    // backfill. The journals folder lies beside the database: for "/a/ovik.db" it is "/a/moves".
    void init(vault::Vault& vault, const std::string& path, std::optional<std::string> legacy = std::nullopt) {
        library::DbInitHooks hooks{[this] { ++upgrades; }, [this] { ++backfills; }};
        library::db_init_with(db, vault, registry, root, images, path, legacy,
                              (std::filesystem::path(path).parent_path() / "moves").string(), hooks);
    }
};

}  // namespace

TEST(DbOpen, NewVaultIsEncryptedAndAtTheCurrentSchema) {
    VaultFolder v;
    InitStates s;
    s.init(v.vault, v.db_path());

    EXPECT_EQ(s.upgrades, 0);  // a new file raises no upgrade note
    // The backfill hook runs even for a new, empty library; only the upgrade note depends on an
    // older version being found.
    EXPECT_EQ(s.backfills, 1);
    EXPECT_EQ(s.root.peek(), v.dir.path());
    EXPECT_EQ(s.images.peek(), v.dir.path() + "/images");
    EXPECT_EQ(db::db_card_count(s.db), 0);
    {
        auto conn = s.db.lock();
        EXPECT_EQ(db::user_version(*conn), 23);
        // One row is recorded per migration, so the row count must equal user_version. Adding a
        // migration means raising both numbers, and the name checked for the last version.
        EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM schema_migrations"), 23);
        EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE version=1 AND name='baseline'"), 1);
        EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM schema_migrations WHERE version=23 AND name='sync_trash_conflicts'"), 1);
        // SQLite keeps this setting per connection and not in the file, so it has to be switched
        // on at every open.
        EXPECT_EQ(query_int(*conn, "PRAGMA foreign_keys"), 1);
    }
    // Neither the plain sqlite3 program nor an unkeyed connection can read it.
    EXPECT_NE(sqlite3_cli(v.db_path(), "SELECT count(*) FROM sqlite_master;"), 0);
    EXPECT_FALSE(db::is_plaintext_database(v.db_path()));
}

TEST(DbOpen, WrongKeyIsRefusedAndLeavesTheFileAlone) {
    VaultFolder v;
    {
        InitStates s;
        s.init(v.vault, v.db_path());
        // Takes the open connection out of the holder, and it closes at the end of the block. The
        // checkpoint first moves the log into the main file and empties it, so the bytes read next
        // are the whole library and a later open has nothing to fold in that would change them.
        auto conn = s.db.swap(nullptr);
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    const std::string before = read_file(v.db_path());

    vault::Vault other;
    other.install(random_key());
    InitStates s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { s.init(other, v.db_path()); }), "could not open encrypted DB (wrong key?)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the cipher layer's own logging stays quiet
    // The same refusal comes from the plain open, without the initialisation around it.
    EXPECT_EQ(error_of([&] { library::open_database(v.db_path(), other, [] {}); }),
              "could not open encrypted DB (wrong key?)");
    // A failed open must leave no connection behind, and the backfill, checked below, must not
    // start on a library that never opened.
    EXPECT_FALSE(s.db.is_open());
    EXPECT_EQ(read_file(v.db_path()), before);
    EXPECT_EQ(s.backfills, 0);
}

TEST(DbOpen, LockedVaultAndClosedDb) {
    VaultFolder v;
    // Wiping the key locks the vault, so initialisation stops before any database is opened.
    v.vault.take_and_wipe();
    InitStates s;
    EXPECT_EQ(error_of([&] { s.init(v.vault, v.db_path()); }), "vault is locked");
    EXPECT_EQ(s.root.peek(), v.dir.path());  // set first, kept whatever happens
    EXPECT_EQ(error_of([&] { db::db_card_count(s.db); }), "db not initialized");
    // With no database open this answers false, whereas the card count above throws.
    EXPECT_FALSE(db::column_has_nulls(s.db, "cards", "extras"));
}

TEST(DbOpen, PlaintextDatabaseIsConvertedKeepingItsVersion) {
    VaultFolder v;
    // A folder name with a quote and a backslash: the path reaches ATTACH bound, unchanged.
    const std::string folder = v.dir / "it's a\\vault";
    fs::create_directories(folder);
    const std::string path = folder + "/ovik.db";
    {
        // This connection lives only in the block, so the file is closed before the conversion
        // replaces it.
        auto plain = open_plain(path);
        plain->exec("PRAGMA journal_mode = WAL;");
        // A library at schema 7, as an older release left it.
        db::run_migrations_to(*plain, 7);
        plain->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'Mira', '/x', 1, 1)");
    }
    ASSERT_TRUE(db::is_plaintext_database(path));
    // A control for the check at the end: the sqlite3 program can read the file now, so its later
    // failure comes from the encryption.
    ASSERT_EQ(sqlite3_cli(path, "SELECT count(*) FROM cards;"), 0);

    InitStates s;
    s.init(v.vault, path);
    EXPECT_EQ(s.upgrades, 1);  // version 7 survived the export, so the upgrade note came
    EXPECT_EQ(db::db_card_count(s.db), 1);
    {
        auto conn = s.db.lock();
        EXPECT_EQ(db::user_version(*conn), 23);
    }
    // The ".enc" working copy must be gone, while the backup taken before the migrations stays,
    // named after the version it holds: 7 gives ".bak-v7".
    EXPECT_FALSE(fs::exists(path + ".enc"));
    EXPECT_TRUE(fs::exists(path + ".bak-v7"));
    EXPECT_NE(sqlite3_cli(path, "SELECT count(*) FROM sqlite_master;"), 0);
    EXPECT_FALSE(db::is_plaintext_database(path));
}

TEST(DbOpen, ZeroByteFileCountsAsPlaintextAndALeftoverCopyIsReplaced) {
    VaultFolder v;
    // An empty file has no version to upgrade from, hence no upgrade note below. The leftover
    // ".enc" is not a database, so a conversion that built on it instead of replacing it could not
    // succeed.
    write_file(v.db_path(), "");
    write_file(v.db_path() + ".enc", "left from an interrupted conversion");
    InitStates s;
    s.init(v.vault, v.db_path());
    EXPECT_EQ(s.upgrades, 0);
    EXPECT_FALSE(fs::exists(v.db_path() + ".enc"));
    EXPECT_GT(fs::file_size(v.db_path()), 0u);
    EXPECT_NE(sqlite3_cli(v.db_path(), "SELECT count(*) FROM sqlite_master;"), 0);
    auto conn = s.db.lock();
    EXPECT_EQ(db::user_version(*conn), 23);
}

TEST(DbOpen, LegacyDatabaseMovesWithItsCompanions) {
    VaultFolder v;
    const std::string legacy_dir = v.dir / "old";
    fs::create_directories(legacy_dir);
    const std::string legacy = legacy_dir + "/ovik.db";
    {
        InitStates s;
        s.init(v.vault, legacy);
        s.db.lock()->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'A', '/x', 1, 1)");
        // Keep the -wal and -shm companions on disk while the file moves.
        auto conn = s.db.swap(nullptr);
        ASSERT_TRUE(fs::exists(legacy + "-wal"));
        ASSERT_TRUE(fs::exists(legacy + "-shm"));
        // Copied while the connection is still open: closing the last one folds the -wal into the
        // main file and deletes it, and the row would no longer depend on the companion being
        // moved.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(legacy + suffix, legacy + ".copy" + suffix);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // Removing a file that is already gone is no error, so this works whether or not the close
        // deleted the companions. The copies then take the original names, as if the program had
        // stopped without closing.
        fs::remove(legacy + suffix);
        fs::rename(legacy + ".copy" + suffix, legacy + suffix);
    }
    // The "new" folder does not exist yet; initialisation has to make it before the move.
    const std::string target = v.dir / "new/ovik.db";
    InitStates s;
    s.init(v.vault, target, legacy);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(legacy + "-wal"));
    EXPECT_EQ(db::db_card_count(s.db), 1);  // the row lived in the moved -wal

    // With both present, the old one stays where it is.
    write_file(legacy, "not touched");
    InitStates again;
    again.init(v.vault, target, legacy);
    EXPECT_EQ(read_file(legacy), "not touched");
    EXPECT_EQ(db::db_card_count(again.db), 1);
}

TEST(DbOpen, ColumnHasNullsAndSwapReplacesTheConnection) {
    VaultFolder v;
    InitStates s;
    s.init(v.vault, v.db_path());
    EXPECT_FALSE(db::column_has_nulls(s.db, "cards", "extras"));
    // The insert leaves out extras, so the column is NULL for this row.
    s.db.lock()->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'A', '/x', 1, 1)");
    EXPECT_TRUE(db::column_has_nulls(s.db, "cards", "extras"));
    // An unknown column gives false and not an SQL error, but a table name that is not a plain
    // identifier is a programming error and throws.
    EXPECT_FALSE(db::column_has_nulls(s.db, "cards", "no_such_column"));
    EXPECT_THROW(db::column_has_nulls(s.db, "cards; DROP TABLE cards", "id"), std::logic_error);

    s.init(v.vault, v.db_path());  // a second db_init opens afresh and replaces the connection
    EXPECT_EQ(db::db_card_count(s.db), 1);
}

TEST(DbInitCommand, RaisesTheUpgradeNoteOnceAndStartsTheBackfill) {
    VaultFolder v;
    {
        // Builds an encrypted library at schema 16 without the normal initialisation, which would
        // bring it straight to 23. The key must be the first statement on the connection, or
        // SQLCipher cannot encrypt what follows.
        auto conn = db::Connection::open(v.db_path(), db::vault_open_flags());
        conn->exec("PRAGMA key = \"" + db::key_literal(v.vault) + "\";");
        db::run_migrations_to(*conn, 16);
        // The blob path names no file, so the backfill meets a card it cannot read.
        conn->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'A', '/gone', 1, 1)");
    }
    // Declared outside the block so that its events can still be read once the runtime and the
    // backfills are gone.
    RecordingShell shell;
    {
        // The runtime comes before the backfills that use it, so it is destroyed after them.
        core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
        library::Backfills backfills(runtime);
        vault::Vault vault;
        db::Db db;
        db::DataRoot root;
        media::ImagesDir images;
        vault::VaultRegistry registry;
        vault.install(v.vault.key());
        library::db_init(shell, backfills, db, vault, registry, root, images, v.db_path(), std::nullopt);
        // The backfill runs on the runtime's threads; without this wait the query below could look
        // before the card was handled.
        backfills.wait();
        EXPECT_EQ(db::db_card_count(db), 1);
        auto conn = db.lock();
        // The unreadable card is still marked as done: extras becomes an empty string instead of
        // NULL, and ovik_indexed is 1.
        EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM cards WHERE extras = '' AND ovik_indexed = 1"), 1);
    }
    EXPECT_EQ(shell.count("db-upgrading"), 1);
    EXPECT_EQ(shell.events().front().second, nullptr);
    EXPECT_EQ(shell.count("ovik:cards-reindexed"), 1);
}
