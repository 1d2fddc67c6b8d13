// Free space of the open vault's database and its compaction on a real SQLCipher file: the
// reclaimable bytes after a large value is replaced, the rebuild, and the free-space refusal.
#include <filesystem>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/db_compact.hpp"
#include "db/vault_db_support.hpp"
#include "support/error_of.hpp"

using namespace ovik;

namespace {

struct Vault {
    test::VaultFolder vf;
    db::Db db;
    Vault() {
        db.swap(db::open_database(vf.db_path(), vf.vault, [] {}));
        auto conn = db.lock();
        conn->exec("CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB)");
        auto put = conn->prepare("INSERT INTO big (id, v) VALUES (1, zeroblob(4000000))");
        put.run();
        // Replaced by a small value: its pages are free inside the file.
        conn->exec("UPDATE big SET v = x'00' WHERE id = 1");
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
};

}  // namespace

TEST(DbCompact, ReclaimsFreePagesAndReportsNoneAfter) {
    Vault v;
    const auto info = db::db_compact_info(v.db);
    EXPECT_GT(info.reclaim_bytes, 3'000'000u);
    EXPECT_FALSE(info.home_attached);
    EXPECT_EQ(info.file_bytes, db::db_bytes_on_disk(v.vf.db_path()));
    const auto result = db::db_compact(v.db, [](const std::filesystem::path&) { return std::nullopt; });
    EXPECT_GE(result.before, info.file_bytes - 1);
    EXPECT_LT(result.after + 3'000'000u, result.before);
    const auto after = db::db_compact_info(v.db);
    EXPECT_EQ(after.reclaim_bytes, 0u);
    EXPECT_EQ(after.file_bytes, result.after);
}

TEST(DbCompact, FreeSpaceCheck) {
    Vault v;
    v.db.lock()->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::uint64_t needed = db::db_bytes_on_disk(v.vf.db_path()) + 67'108'864;
    std::filesystem::path asked;
    // One byte less refuses (the first checkpoint has run, nothing else).
    EXPECT_EQ(test::error_of([&] {
                  db::db_compact(v.db, [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
                      asked = p;
                      return needed - 1;
                  });
              }),
              "space:" + std::to_string(needed) + ":" + std::to_string(needed - 1));
    EXPECT_EQ(asked, v.vf.dir.path());
    EXPECT_GT(db::db_compact_info(v.db).reclaim_bytes, 0u);
    // Exactly enough goes ahead.
    db::db_compact(v.db, [&](const std::filesystem::path&) -> std::optional<std::uint64_t> { return needed; });
    EXPECT_EQ(db::db_compact_info(v.db).reclaim_bytes, 0u);
}

TEST(DbCompact, ClosedDatabaseAndHomeAttached) {
    db::Db closed;
    EXPECT_EQ(test::error_of([&] { db::db_compact_info(closed); }), "db not initialized");
    EXPECT_EQ(test::error_of([&] { db::db_compact(closed, {}); }), "db not initialized");
    Vault v;
    test::VaultFolder home;
    { auto c = db::open_database(home.db_path(), v.vf.vault, [] {}); }
    auto attach = v.db.lock()->prepare("ATTACH DATABASE ?1 AS home KEY ?2");
    attach.bind_all(home.db_path(), db::key_literal(v.vf.vault)).run();
    EXPECT_TRUE(db::db_compact_info(v.db).home_attached);
}
