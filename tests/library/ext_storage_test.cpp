// The extension storage table as the library keeps it: the scoped layout and scope deletes.
#include "library/ext_storage.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/open.hpp"
#include "db/vault_db_support.hpp"

namespace ovik::library {
namespace {

// Checks the ext_storage table's creation, its move to scopes and its deletes against a real
// encrypted database in a temporary folder. Each test gets a fresh fixture, so rows never carry
// over, and results are read back as counts through plain SQL. Since members are built in
// declaration order and destroyed in reverse, v must stay above conn: the folder has to exist
// before the database opens and outlive it.
struct ExtStorage : ::testing::Test {
    test::VaultFolder v;
    std::unique_ptr<db::Connection> conn = db::open_database(v.db_path(), v.vault, [] {});
    std::int64_t count(const std::string& sql) { return test::query_int(*conn, sql); }
};

TEST_F(ExtStorage, EmptyScopeListTouchesNoTable) {
    // ext_tables_ensure is deliberately not called first, so a table found afterwards could only
    // have come from the delete itself.
    ext_storage_scope_delete(*conn, {});
    EXPECT_FALSE(conn->table_exists("ext_storage"));
}

TEST_F(ExtStorage, UnscopedTableMovesToTheGlobalScope) {
    // The layout without a scope column, keyed by (ext_id, key) alone.
    conn->exec("CREATE TABLE ext_storage (ext_id TEXT NOT NULL, key TEXT NOT NULL, size INTEGER NOT NULL, value BLOB "
               "NOT NULL, PRIMARY KEY (ext_id, key));"
               "INSERT INTO ext_storage VALUES ('e1', 'k', 3, x'010203'), ('e2', 'k', 1, x'09');");
    ext_tables_ensure(*conn);
    ext_tables_ensure(*conn);  // once scoped, nothing more to do
    EXPECT_EQ(count("SELECT COUNT(*) FROM ext_storage WHERE scope='' AND size IN (1, 3)"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ext_storage WHERE ext_id='e1' AND value=x'010203'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='ext_storage_scope'"), 1);
}

TEST_F(ExtStorage, ScopeDeleteTakesEveryExtensionsRowsOfThoseScopes) {
    ext_tables_ensure(*conn);
    // 'card:c10' starts with 'card:c1', so a delete matching by prefix would take it too.
    conn->exec("INSERT INTO ext_storage VALUES ('e1', 'card:c1', 'a', 1, x'00'), ('e2', 'card:c1', 'a', 1, x'00'),"
               "('e1', 'vode:v1', 'a', 1, x'00'), ('e1', 'vode:v2', 'a', 1, x'00'), ('e1', '', 'a', 1, x'00'),"
               "('e1', 'card:c10', 'a', 1, x'00');");
    // Of six rows, 'card:c1' takes two (e1 and e2) and 'vode:v1' one, leaving three; 'vode:none'
    // matches nothing and is no error.
    ext_storage_scope_delete(*conn, {"card:c1", "vode:v1", "vode:none"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ext_storage"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ext_storage WHERE scope IN ('vode:v2', '', 'card:c10')"), 3);
}

TEST_F(ExtStorage, SharedSchemaIsTheHomeVaultsWhileAnotherIsOpen) {
    EXPECT_EQ(shared_schema(*conn), "main");
    test::TempFolder other;
    auto extra = db::Connection::open(other / "x.db", db::vault_open_flags());
    extra->exec("ATTACH DATABASE '" + std::string(other / "home.db") + "' AS home;");
    EXPECT_EQ(shared_schema(*extra), "home");
    ext_tables_ensure(*extra);
    EXPECT_TRUE(extra->table_exists("ext_storage", "home"));
    EXPECT_FALSE(extra->table_exists("ext_storage", "main"));
}

}  // namespace
}  // namespace ovik::library
