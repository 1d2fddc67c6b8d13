/*
 * Keeps the `ext_storage` table in its scoped layout and deletes rows by scope. Deleting goes
 * through ext_tables_ensure, which picks the schema, returns early when the scope index is there,
 * and otherwise creates the table and hands over to the migration. That index is the mark of
 * finished work, so it has to stay the last thing made.
 */
#include "library/ext_storage.hpp"

#include "db/connection.hpp"

namespace ovik::library {

namespace {

constexpr const char* kCreateExtStorage =
    "CREATE TABLE IF NOT EXISTS ext_storage (ext_id TEXT NOT NULL, scope TEXT NOT NULL DEFAULT '', key TEXT NOT "
    "NULL, size INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (ext_id, scope, key));";

bool attached(db::Connection& conn, const std::string& name) {
    auto stmt = conn.prepare("PRAGMA database_list");
    while (stmt.step())
        if (stmt.get_text(1) == name) return true;
    return false;
}

}  // namespace

std::string shared_schema(db::Connection& conn) {
    if (conn.table_exists("settings", "main")) return "main";
    if (attached(conn, "home")) return "home";
    return "main";
}

bool ext_storage_ready(db::Connection& conn, const std::string& schema) {
    // The scope index is made last, once the table is in its scoped layout.
    auto stmt = conn.cached("SELECT 1 FROM " + schema + ".sqlite_master WHERE type='index' AND name='ext_storage_scope'");
    return stmt->step();
}

void ext_tables_ensure(db::Connection& conn) {
    const std::string schema = shared_schema(conn);
    if (ext_storage_ready(conn, schema)) return;
    std::string create = kCreateExtStorage;
    const std::string plain = "CREATE TABLE IF NOT EXISTS ";
    // The schema name goes in by swapping the statement's opening words, so kCreateExtStorage must
    // begin with exactly `plain`. For "home" the result starts "CREATE TABLE IF NOT EXISTS
    // home.ext_storage".
    create.replace(0, plain.size(), plain + schema + ".");
    conn.exec(create);
    ext_storage_migrate_scope(conn, schema);
}

void ext_storage_migrate_scope(db::Connection& conn, const std::string& schema) {
    bool scoped = false;
    {
        // The inner block ends this statement before the table it reads is dropped below.
        auto info = conn.prepare("PRAGMA " + schema + ".table_info(ext_storage)");
        while (info.step())
            if (info.get_text(1) == "scope") scoped = true;
    }
    if (!scoped) {
        const std::string s = schema + ".";
        try {
            // A savepoint, unlike BEGIN, also works inside a transaction the caller has open.
            conn.exec("SAVEPOINT ext_storage_scope;"
                      "CREATE TABLE " + s + "ext_storage_v2 (ext_id TEXT NOT NULL, scope TEXT NOT NULL DEFAULT '', "
                      "key TEXT NOT NULL, size INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (ext_id, scope, key));"
                      "INSERT INTO " + s + "ext_storage_v2 (ext_id, scope, key, size, value) "
                      "SELECT ext_id, '', key, size, value FROM " + s + "ext_storage;"
                      "DROP TABLE " + s + "ext_storage;"
                      "ALTER TABLE " + s + "ext_storage_v2 RENAME TO ext_storage;"
                      "RELEASE ext_storage_scope;");
        } catch (...) {
            try {
                // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE
                // after it.
                conn.exec("ROLLBACK TO ext_storage_scope; RELEASE ext_storage_scope;");
            } catch (...) {
                // The migration's own failure is what the caller hears.
            }
            throw;
        }
    }
    // Made after the rebuild, because DROP TABLE takes a table's indexes with it. SQLite wants the
    // schema on the index name here, not on the table.
    conn.exec("CREATE INDEX IF NOT EXISTS " + schema + ".ext_storage_scope ON ext_storage(scope);");
}

void ext_storage_scope_delete(db::Connection& conn, const std::vector<std::string>& scopes) {
    if (scopes.empty()) return;
    ext_tables_ensure(conn);
    auto stmt = conn.prepare("DELETE FROM ext_storage WHERE scope=?1");
    for (const auto& scope : scopes) {
        stmt.bind_all(scope).run();
        stmt.reset();
    }
}

}  // namespace ovik::library
