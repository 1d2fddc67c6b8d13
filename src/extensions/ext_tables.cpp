#include "extensions/ext_tables.hpp"

#include <initializer_list>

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

// The tables the batches above create, read from their text once.
const std::vector<std::string>& batch_tables() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const std::string_view batch : kBatches)
            for (auto at = batch.find(kCreate); at != std::string_view::npos; at = batch.find(kCreate, at)) {
                at += kCreate.size();
                out.emplace_back(batch.substr(at, batch.find_first_of(" (", at) - at));
            }
        return out;
    }();
    return names;
}

// Whether `schema` holds every table of the batches and, as the library's ext_storage makes its
// scope index last, ext_storage in its scoped layout, along with the `extra` tables: one cached
// query, so that the calls after the first do no schema work.
bool tables_present(db::Connection& conn, const std::string& schema, std::initializer_list<std::string_view> extra) {
    std::string sql = "SELECT count(*) FROM " + schema +
                      ".sqlite_master WHERE (type='index' AND name='ext_storage_scope') OR (type='table' AND name IN (";
    std::size_t wanted = 1;
    auto add = [&](std::string_view name) {
        sql += (sql.back() == '(' ? "'" : ",'") + std::string(name) + "'";
        ++wanted;
    };
    for (const auto& name : batch_tables()) add(name);
    for (const auto name : extra) add(name);
    sql += "))";
    auto s = conn.cached(sql);
    return s->step() && s->get_int64(0) == static_cast<std::int64_t>(wanted);
}

}  // namespace

std::string home_attached(db::Connection& conn) { return library::shared_schema(conn); }

void ext_tables_ensure(db::Connection& conn) {
    // Where main holds the shared tables (no extra vault open), one query answers it all.
    if (tables_present(conn, "main", {"settings", "ext_storage"})) return;
    const std::string schema = home_attached(conn);
    if (tables_present(conn, schema, {"ext_storage"})) return;
    for (const char* batch : kBatches) conn.exec(with_schema(batch, schema));
    // The fourth batch, ext_storage in its scoped layout, and its migration.
    library::ext_tables_ensure(conn);
}

void ext_storage_delete_all(db::Connection& conn, std::string_view ext_id) {
    conn.cached("DELETE FROM ext_storage WHERE ext_id=?1")->bind(1, ext_id).run();
}

}  // namespace ovik::extensions
