#include "extensions/ext_tables.hpp"

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "library/ext_storage.hpp"

namespace ovik::extensions {
namespace {

constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";

const char* const kBatches[] = {
    "CREATE TABLE IF NOT EXISTS extensions (id TEXT PRIMARY KEY, manifest TEXT NOT NULL, sha256 TEXT NOT NULL, "
    "source TEXT NOT NULL,path TEXT, blob_path TEXT, author_key TEXT, unreviewed INTEGER NOT NULL,installed_at INTEGER "
    "NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ext_pins (id TEXT PRIMARY KEY, author_key TEXT NOT NULL, pinned_at INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS ext_ovik (id TEXT PRIMARY KEY, version TEXT NOT NULL, attestation BLOB NOT "
    "NULL,check_updates INTEGER NOT NULL DEFAULT 0, keep_running INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS ext_registry_state (k TEXT PRIMARY KEY, v TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS ext_net_level (ext_id TEXT PRIMARY KEY, level TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ext_net_allow (ext_id TEXT NOT NULL, scope TEXT NOT NULL, host TEXT NOT NULL, at "
    "INTEGER NOT NULL, PRIMARY KEY (ext_id, scope, host));"
    "CREATE TABLE IF NOT EXISTS ext_net_local (ext_id TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, "
    "PRIMARY KEY (ext_id, host, port));",
};

std::string with_schema(std::string_view batch, const std::string& schema) {
    const std::string prefix = std::string(kCreate) + schema + ".";
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto next = batch.find(kCreate, at);
        out.append(batch.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        out += prefix;
        at = next + kCreate.size();
    }
}

}  // namespace

std::string home_attached(db::Connection& conn) { return library::shared_schema(conn); }

void ext_tables_ensure(db::Connection& conn) {
    const std::string schema = home_attached(conn);
    for (const char* batch : kBatches) conn.exec(with_schema(batch, schema));
    // The fourth batch, ext_storage in its scoped layout, and its migration.
    library::ext_tables_ensure(conn);
}

void ext_storage_delete_all(db::Connection& conn, std::string_view ext_id) {
    conn.cached("DELETE FROM ext_storage WHERE ext_id=?1")->bind(1, ext_id).run();
}

}  // namespace ovik::extensions
