// The sealed folder backup written before a schema upgrade.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_read.hpp"
#include "db/migrations.hpp"
#include "db/vault_db_support.hpp"
#include "media/folder_backup.hpp"

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

std::unique_ptr<db::Connection> keyed(const VaultFolder& v) {
    auto conn = db::Connection::open(v.db_path(), db::vault_open_flags());
    conn->exec("PRAGMA key = \"" + db::key_literal(v.vault) + "\";");
    return conn;
}

Json read_backup(const VaultFolder& v, const std::string& name) {
    const auto sealed = core::read_file(v.dir / ("folder-backups/" + name));
    const auto plain = vault::open_with_vault_key(v.vault, sealed);
    return Json::parse(plain.begin(), plain.end());
}

}  // namespace

TEST(FolderBackup, RecordsTheOrganisation) {
    VaultFolder v;
    auto conn = keyed(v);
    db::run_migrations_to(*conn, 23);
    conn->exec(R"SQL(
        INSERT INTO folders (id, name, created_at, sort_order) VALUES ('f1', 'Fantasy', 5, 2);
        INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES ('f2', 'f1', 'Elves', 6, 'vode');
        INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('b', 'f1', 'B', '/b', 1, 1);
        INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('a', 'A', '/a', 1, 1);
        INSERT INTO folder_items (kind, item_id, folder_id) VALUES ('vode', 'v1', 'f2');
        INSERT INTO settings (key, blob) VALUES ('library_home', 'c2VhbGVk');
    )SQL");
    const std::string name = media::folder_backup_write(*conn, v.vault, v.dir.path(), "before schema v23");
    EXPECT_TRUE(name.starts_with("folders-") && name.ends_with(".zcfolders")) << name;

    const Json b = read_backup(v, name);
    EXPECT_EQ(b["format"], "qelchat-folder-backup");
    EXPECT_EQ(b["version"], 1);
    EXPECT_EQ(b["reason"], "before schema v23");
    EXPECT_EQ(b["schema_version"], 23);
    EXPECT_EQ(name, "folders-" + std::to_string(b["created_at"].get<std::uint64_t>()) + ".zcfolders");
    ASSERT_EQ(b["folders"].size(), 2u);
    EXPECT_EQ(b["folders"][0], (Json{{"id", "f1"}, {"parent_id", nullptr}, {"name", "Fantasy"}, {"sort_order", 2},
                                     {"created_at", 5}, {"hidden", 0}, {"show_nested", 0}, {"kind", "card"}}));
    EXPECT_EQ(b["card_folders"], (Json{{{"id", "a"}, {"folder_id", nullptr}}, {{"id", "b"}, {"folder_id", "f1"}}}));
    EXPECT_EQ(b["folder_items"], (Json{{{"kind", "vode"}, {"item_id", "v1"}, {"folder_id", "f2"}}}));
    EXPECT_EQ(b["settings"], (Json{{"library_home", "c2VhbGVk"}, {"library_views", nullptr}}));
}

TEST(FolderBackup, OlderSchemaAndMissingTables) {
    VaultFolder v;
    auto conn = keyed(v);
    db::run_migrations_to(*conn, 11);  // before folder_items existed
    Json b = read_backup(v, media::folder_backup_write(*conn, v.vault, v.dir.path(), "r"));
    EXPECT_TRUE(b["folder_items"].is_null());
    EXPECT_EQ(b["folders"], Json::array());

    VaultFolder empty;
    auto bare = keyed(empty);
    b = read_backup(empty, media::folder_backup_write(*bare, empty.vault, empty.dir.path(), "r"));
    EXPECT_EQ(b["folders"], Json::array());
    EXPECT_EQ(b["card_folders"], Json::array());
    EXPECT_EQ(b["settings"], Json::object());
}

TEST(FolderBackup, KeepsTheNewestFiveAndForeignNames) {
    VaultFolder v;
    auto conn = keyed(v);
    const std::string folder = v.dir / "folder-backups";
    fs::create_directories(folder);
    for (const char* n : {"folders-1.zcfolders", "folders-2.zcfolders", "folders-3-2.zcfolders", "folders-3.zcfolders",
                          "folders-4.zcfolders", "folders-5.zcfolders", "folders-x.zcfolders", "notes.txt"})
        write_file(folder + "/" + n, "x");
    const std::string name = media::folder_backup_write(*conn, v.vault, v.dir.path(), "r");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name, "folders-5.zcfolders", "folders-4.zcfolders",
                                                       "folders-3-2.zcfolders", "folders-3.zcfolders",
                                                       "folders-x.zcfolders", "notes.txt"}));
}

TEST(FolderBackup, LockedVaultWritesNothing) {
    VaultFolder v;
    auto conn = keyed(v);
    v.vault.take_and_wipe();
    try {
        media::folder_backup_write(*conn, v.vault, v.dir.path(), "r");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "vault is locked");
    }
    EXPECT_FALSE(fs::exists(v.dir / "folder-backups"));
}
