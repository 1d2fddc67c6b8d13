// Moving a data root (no database open) and moving the open vault on real SQLCipher files:
// what moves, what stays, the refusals, and a failure at every step of the open vault's move
// rolled back with the old database open again.
#include <filesystem>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/vault_db_support.hpp"
#include "library/data_move_journal.hpp"
#include "library/data_root_move.hpp"
#include "library/open.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
namespace fs = std::filesystem;

namespace {

void make_root(const std::string& root, const std::string& db_text = "db") {
    for (const char* f : {"ovik.db-wal", "ovik.db-shm", ".qelchat-vault"}) test::put_file(root + "/" + f, f);
    test::put_file(root + "/ovik.db", db_text);
    for (const char* d : {"blobs", "images", "exports", "folder-backups"}) test::put_file(root + "/" + d + "/x", d);
}

std::string blob_path_of(db::Db& db, const std::string& table, const std::string& id) {
    auto conn = db.lock();
    auto stmt = conn->prepare("SELECT blob_path FROM " + table + " WHERE id = ?1");
    stmt.bind_all(id).query_row();
    return stmt.get_text(0);
}

// An open vault in `dir`/old with one card and one story whose files lie in its blob folder.
struct OpenVault {
    test::VaultFolder vf;
    db::Db db;
    std::string old_dir = vf.dir / "old", new_dir = vf.dir / "new/place";
    OpenVault() {
        fs::create_directories(old_dir);
        for (const char* d : {"blobs", "images", "exports", "folder-backups"}) test::put_file(old_dir + "/" + d + "/f", d);
        test::put_file(old_dir + "/.qelchat-vault", "marker");
        db.swap(library::open_database(old_dir + "/ovik.db", vf.vault, [] {}));
        auto conn = db.lock();
        conn->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('c1', 'A', '" + old_dir +
                   "/blobs/c1.ovik', 1, 1)");
        conn->exec("INSERT INTO stories (id, name, blob_path, created_at, updated_at) VALUES ('s1', 'S', '" + old_dir +
                   "/blobs/s1.ovik', 1, 1)");
    }
    // The journal of a move from the old place to the new, with the library closed as a move
    // closes it before its first step.
    library::DataMoveJournal stop_for_move() {
        library::DataMoveJournal j{.id = "move1",
                                   .old_db = old_dir + "/ovik.db",
                                   .new_db = new_dir + "/ovik.db",
                                   .old_folder = old_dir,
                                   .new_folder = new_dir,
                                   .old_blobs = old_dir + "/blobs",
                                   .new_blobs = new_dir + "/blobs",
                                   .old_images = old_dir + "/images",
                                   .new_images = new_dir + "/images"};
        db.lock()->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        db.swap(nullptr);
        return j;
    }
    std::string journals() const { return vf.dir / "moves"; }
    void migrate(const library::MoveStepHook& hook = {}) {
        library::data_dir_migrate(db, vf.vault, journals(), old_dir + "/ovik.db", new_dir + "/ovik.db", old_dir + "/blobs",
                                  new_dir + "/blobs", old_dir + "/images", new_dir + "/images", hook);
    }
};

}  // namespace

// Relative paths would resolve against the folder the program started in: refused before
// anything moves.
TEST(MigrateDataRoot, RelativePathsAreRefused) {
    test::TempFolder tmp;
    make_root(tmp / "a");
    EXPECT_EQ(test::error_of([&] { library::migrate_data_root(tmp / "a", "moved"); }), "not an absolute path");
    EXPECT_EQ(test::error_of([&] { library::migrate_data_root("a", tmp / "b"); }), "not an absolute path");
    EXPECT_TRUE(test::exists(tmp / "a/ovik.db"));
    EXPECT_FALSE(test::exists(tmp / "b"));
    OpenVault v;
    EXPECT_EQ(test::error_of([&] {
                  library::data_dir_migrate(v.db, v.vf.vault, v.journals(), v.old_dir + "/ovik.db", "new/ovik.db", v.old_dir + "/blobs",
                                            "new/blobs", v.old_dir + "/images", "new/images");
              }),
              "not an absolute path");
    EXPECT_TRUE(v.db.is_open());
    EXPECT_TRUE(test::exists(v.old_dir + "/ovik.db"));
}

TEST(MigrateDataRoot, MovesOnlyTheRootsItems) {
    test::TempFolder tmp;
    const std::string outer = tmp / "qel-chat", inner = outer + "/qel-vode/first";
    make_root(outer);
    test::put_file(outer + "/other-account/ovik.db", "other");
    library::migrate_data_root(outer, inner);
    for (const char* item : {"ovik.db", "ovik.db-wal", "ovik.db-shm", ".qelchat-vault", "blobs/x", "images/x", "exports/x",
                             "folder-backups/x"}) {
        EXPECT_TRUE(test::exists(inner + "/" + item)) << item;
        EXPECT_FALSE(test::exists(outer + "/" + item)) << item;
    }
    EXPECT_EQ(test::read_file(outer + "/other-account/ovik.db"), "other");
}

TEST(MigrateDataRoot, NothingToDoAndRefusals) {
    test::TempFolder tmp;
    make_root(tmp / "a");
    // The same folder written twice over: nothing moves.
    library::migrate_data_root(tmp / "a", tmp.path() + "//a/");
    EXPECT_TRUE(test::exists(tmp / "a/ovik.db"));
    // A missing old root creates nothing.
    library::migrate_data_root(tmp / "missing", tmp / "created");
    EXPECT_FALSE(test::exists(tmp / "created"));
    // A database already at the new place is refused after the root was made; nothing moves.
    test::put_file(tmp / "c/ovik.db", "theirs");
    EXPECT_EQ(test::error_of([&] { library::migrate_data_root(tmp / "a", tmp / "c"); }),
              "refusing to overwrite existing file: " + (tmp / "c") + "/ovik.db");
    EXPECT_TRUE(test::exists(tmp / "a/ovik.db-wal"));
    EXPECT_EQ(test::read_file(tmp / "c/ovik.db"), "theirs");
}

TEST(MigrateDataRoot, SecondRunFinishesAndNewMarkerIsKept) {
    test::TempFolder tmp;
    make_root(tmp / "a");
    test::put_file(tmp / "b/.qelchat-vault", "new marker");
    test::put_file(tmp / "b/images", "a file in the folder's way");
    EXPECT_NE(test::error_of([&] { library::migrate_data_root(tmp / "a", tmp / "b"); }), "<no error>");
    EXPECT_TRUE(test::exists(tmp / "b/ovik.db"));
    EXPECT_TRUE(test::exists(tmp / "b/blobs/x"));
    EXPECT_TRUE(test::exists(tmp / "a/images/x"));  // the failed folder is whole at the source
    fs::remove(tmp / "b/images");
    library::migrate_data_root(tmp / "a", tmp / "b");
    for (const char* item : {"images/x", "exports/x", "folder-backups/x"}) EXPECT_TRUE(test::exists(tmp / "b/" + item)) << item;
    EXPECT_EQ(test::read_file(tmp / "b/.qelchat-vault"), "new marker");
    EXPECT_FALSE(test::exists(tmp / "a/.qelchat-vault"));
}

TEST(DataDirMigrate, MovesTheOpenVaultAndRewritesBlobPaths) {
    OpenVault v;
    v.migrate();
    ASSERT_TRUE(v.db.is_open());
    EXPECT_EQ(blob_path_of(v.db, "cards", "c1"), v.new_dir + "/blobs/c1.ovik");
    EXPECT_EQ(blob_path_of(v.db, "stories", "s1"), v.new_dir + "/blobs/s1.ovik");
    for (const char* item : {"ovik.db", ".qelchat-vault", "blobs/f", "images/f", "exports/f", "folder-backups/f"}) {
        EXPECT_TRUE(test::exists(v.new_dir + "/" + item)) << item;
        EXPECT_FALSE(test::exists(v.old_dir + "/" + item)) << item;
    }
    // The connection in Db is the new file's.
    EXPECT_EQ(db::db_card_count(v.db), 1);
    EXPECT_EQ(std::string(sqlite3_db_filename(v.db.lock()->handle(), "main")), v.new_dir + "/ovik.db");
}

TEST(DataDirMigrate, SamePathsDoNotCloseTheDatabase) {
    OpenVault v;
    db::Connection* before = &*v.db.lock();
    library::data_dir_migrate(v.db, v.vf.vault, v.journals(), v.old_dir + "/ovik.db", v.old_dir + "/ovik.db", "a", "b", "c", "d");
    EXPECT_EQ(&*v.db.lock(), before);
}

TEST(DataDirMigrate, FailureAtEachStepRollsBack) {
    for (const std::string step : {"folder", "database", "marker", "folders", "open", "blob paths"}) {
        OpenVault v;
        EXPECT_EQ(test::error_of([&] {
                      v.migrate([&](std::string_view at) {
                          if (at == step) throw Error("injected at " + step);
                      });
                  }),
                  "injected at " + step);
        ASSERT_TRUE(v.db.is_open()) << step;
        EXPECT_EQ(blob_path_of(v.db, "cards", "c1"), v.old_dir + "/blobs/c1.ovik") << step;
        for (const char* item : {"ovik.db", ".qelchat-vault", "blobs/f", "images/f", "exports/f", "folder-backups/f"})
            EXPECT_TRUE(test::exists(v.old_dir + "/" + item)) << step << " " << item;
        EXPECT_FALSE(test::exists(v.new_dir + "/ovik.db")) << step;
    }
}

// Write-ahead files already at the new place are not the vault's: a failure after the database
// moved leaves them there rather than bringing them in beside the old database.
TEST(DataDirMigrate, ARollbackLeavesCompanionsThatWereAtTheTarget) {
    OpenVault v;
    for (const char* suffix : {"-wal", "-shm"}) test::put_file(v.new_dir + "/ovik.db" + suffix, "stray");
    EXPECT_EQ(test::error_of([&] {
                  v.migrate([](std::string_view at) {
                      if (at == "marker") throw Error("injected");
                  });
              }),
              "injected");
    ASSERT_TRUE(v.db.is_open());
    EXPECT_EQ(db::db_card_count(v.db), 1);
    EXPECT_FALSE(test::exists(v.new_dir + "/ovik.db"));
    for (const char* suffix : {"-wal", "-shm"}) {
        ASSERT_TRUE(test::exists(v.new_dir + "/ovik.db" + suffix)) << suffix;
        EXPECT_EQ(test::read_file(v.new_dir + "/ovik.db" + suffix), "stray") << suffix;
        if (test::exists(v.old_dir + "/ovik.db" + suffix)) {
            EXPECT_NE(test::read_file(v.old_dir + "/ovik.db" + suffix), "stray") << suffix;
        }
    }
}

// A valid log of another library under the same key, left at the new place: it is set aside
// (renamed, its bytes kept) before the moved database opens there, so none of it is replayed
// into this library, and the library's own rows read at the new place.
TEST(DataDirMigrate, AnotherDatabasesLogAtTheTargetIsSetAsideBeforeTheOpen) {
    OpenVault v;
    const std::string other_dir = v.vf.dir / "other";
    fs::create_directories(other_dir);
    std::string wal;
    {
        auto other = library::open_database(other_dir + "/ovik.db", v.vf.vault, [] {});
        other->exec("PRAGMA wal_autocheckpoint = 0;");
        for (int i = 0; i < 20; ++i)
            other->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('o" + std::to_string(i) +
                        "', 'Other', '/elsewhere', 1, 1)");
        wal = test::read_file(other_dir + "/ovik.db-wal");
        fs::create_directories(v.new_dir);
        test::write_file(v.new_dir + "/ovik.db-wal", wal);
    }
    ASSERT_GT(wal.size(), 32u);
    v.migrate();
    ASSERT_TRUE(v.db.is_open());
    EXPECT_EQ(db::db_card_count(v.db), 1);
    EXPECT_EQ(blob_path_of(v.db, "cards", "c1"), v.new_dir + "/blobs/c1.ovik");
    EXPECT_EQ(v.db.lock()->prepare("SELECT count(*) FROM cards WHERE name = 'Other'").query_row().get_int64(0), 0);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(v.new_dir))
        if (e.path().filename().string().starts_with("ovik.db-wal.stray-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside.front()), wal);
}

TEST(DataDirMigrate, ExistingTargetIsRefusedAndNothingElseMoves) {
    OpenVault v;
    test::put_file(v.new_dir + "/ovik.db", "theirs");
    EXPECT_EQ(test::error_of([&] { v.migrate(); }), "refusing to overwrite existing file: " + v.new_dir + "/ovik.db");
    EXPECT_TRUE(v.db.is_open());
    EXPECT_EQ(test::read_file(v.new_dir + "/ovik.db"), "theirs");
    EXPECT_TRUE(test::exists(v.old_dir + "/exports/f"));
}

TEST(DataDirMigrate, PackageBlobPathsMoveWithTheVault) {
    OpenVault v;
    v.db.lock()->exec("CREATE TABLE extensions (id TEXT PRIMARY KEY, blob_path TEXT NOT NULL); INSERT INTO extensions VALUES ('e1', '" +
                      v.old_dir + "/blobs/ext/e1.zip')");
    v.migrate();
    EXPECT_EQ(blob_path_of(v.db, "extensions", "e1"), v.new_dir + "/blobs/ext/e1.zip");
}

// A move stopped by a crash after each of its steps (the journal written, then the items moved
// up to the stop, or all of them with the blob paths rewritten), then opened at either place:
// every item ends up at the place opened, the stored paths name it, and the journal is gone.
TEST(DataDirMigrate, AMoveStoppedAnywhereSettlesAtWhicheverPlaceOpens) {
    const std::vector<std::string> stops = {"database", "marker", "folders 1", "folders 2", "folders 3", "folders 4",
                                            "open", "rewritten"};
    for (const std::string& stop : stops) {
        for (const bool at_new : {false, true}) {
            SCOPED_TRACE(stop + (at_new ? ", opened at the new place" : ", opened at the old place"));
            OpenVault v;
            library::DataMoveJournal j = v.stop_for_move();
            fs::create_directories(v.new_dir);
            library::data_move_journal_write(v.journals(), j);
            library::DataMoveProgress progress;
            int folders = 0;
            try {
                library::data_move_items(j, progress, [&](std::string_view at) {
                    const std::string name = at == "folders" ? "folders " + std::to_string(++folders) : std::string(at);
                    if (name == stop) throw Error("stopped");
                });
            } catch (const Error&) {
            }
            if (stop == "rewritten") {
                auto conn = library::open_database(j.new_db, v.vf.vault, [] {});
                library::data_move_rewrite(*conn, j);
            }

            const std::string here = at_new ? v.new_dir : v.old_dir, there = at_new ? v.old_dir : v.new_dir;
            library::data_move_settle(v.journals(), here + "/ovik.db", v.vf.vault);
            for (const char* item : {"ovik.db", ".qelchat-vault", "blobs/f", "images/f", "exports/f", "folder-backups/f"}) {
                EXPECT_TRUE(test::exists(here + "/" + item)) << item;
                EXPECT_FALSE(test::exists(there + "/" + item)) << item;
            }
            v.db.swap(library::open_database(here + "/ovik.db", v.vf.vault, [] {}));
            EXPECT_EQ(blob_path_of(v.db, "cards", "c1"), here + "/blobs/c1.ovik");
            EXPECT_EQ(blob_path_of(v.db, "stories", "s1"), here + "/blobs/s1.ovik");
            EXPECT_FALSE(test::exists(v.journals() + "/move1.json"));
            // Settled once: opening again changes nothing.
            v.db.swap(nullptr);
            library::data_move_settle(v.journals(), there + "/ovik.db", v.vf.vault);
            EXPECT_TRUE(test::exists(here + "/ovik.db"));
        }
    }
}

// A journal of a move between two other places is left alone.
// A move stopped before or after it set a stray log at the new place aside: opened at the old
// place, the stray one has its name back and none of its bytes reached the old library; opened
// at the new place, it stays aside, whole, and the library opens beside no log of another.
TEST(DataDirMigrate, AStrayLogSetAsideSettlesWithTheMove) {
    for (const std::string stop : {"database", "marker", "open"}) {
        for (const bool at_new : {false, true}) {
            SCOPED_TRACE(stop + (at_new ? ", opened at the new place" : ", opened at the old place"));
            OpenVault v;
            library::DataMoveJournal j = v.stop_for_move();
            test::put_file(v.new_dir + "/ovik.db-wal", "stray log");
            j.companions_there = {true, false};
            library::data_move_plan_set_aside(j);
            library::data_move_journal_write(v.journals(), j);
            library::DataMoveProgress progress;
            try {
                library::data_move_items(j, progress, [&](std::string_view at) {
                    if (at == stop) throw Error("stopped");
                });
            } catch (const Error&) {
            }
            const std::string aside = v.new_dir + "/ovik.db-wal.stray-move1";
            const std::string here = at_new ? v.new_dir : v.old_dir;
            library::data_move_settle(v.journals(), here + "/ovik.db", v.vf.vault);
            EXPECT_FALSE(test::exists(v.journals() + "/move1.json"));
            if (at_new) {
                ASSERT_TRUE(test::exists(aside));
                EXPECT_EQ(test::read_file(aside), "stray log");
            } else {
                EXPECT_FALSE(test::exists(aside));
                ASSERT_TRUE(test::exists(v.new_dir + "/ovik.db-wal"));
                EXPECT_EQ(test::read_file(v.new_dir + "/ovik.db-wal"), "stray log");
                if (test::exists(v.old_dir + "/ovik.db-wal")) {
                    EXPECT_NE(test::read_file(v.old_dir + "/ovik.db-wal"), "stray log");
                }
            }
            v.db.swap(library::open_database(here + "/ovik.db", v.vf.vault, [] {}));
            EXPECT_EQ(db::db_card_count(v.db), 1);
        }
    }
}

TEST(DataDirMigrate, AnotherLibrarysJournalIsLeftAlone) {
    OpenVault v;
    v.migrate();
    v.db.swap(nullptr);
    ASSERT_EQ(test::names_in(v.journals()).size(), 1u);
    library::data_move_settle(v.journals(), v.vf.dir / "elsewhere/ovik.db", v.vf.vault);
    EXPECT_EQ(test::names_in(v.journals()).size(), 1u);
    EXPECT_TRUE(test::exists(v.new_dir + "/ovik.db"));
    // Opened at its new place (a path written another way), the finished move's journal goes.
    library::data_move_settle(v.journals(), v.new_dir + "//ovik.db", v.vf.vault);
    EXPECT_TRUE(test::names_in(v.journals()).empty());
    EXPECT_TRUE(test::exists(v.new_dir + "/ovik.db"));
}
