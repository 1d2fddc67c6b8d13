#pragma once
// The eight extension tables, created on demand in the schema that holds the account's shared
// tables, and the extension storage steps the package code needs.
#include <string>
#include <string_view>
#include <vector>

namespace ovik::db {
class Connection;
}

namespace ovik::extensions {

// "main" when main has a settings table; else "home" when a database of that name is
// attached (an extra vault is open); else "main". Never fails.
std::string home_attached(db::Connection& conn);

// Every operation on the extension tables runs this first, under the Db lock. Throws the
// database's text.
void ext_tables_ensure(db::Connection& conn);

// Gives ext_storage its scope column (one savepoint) and the index on it.
void ext_storage_migrate_scope(db::Connection& conn, const std::string& schema);
void ext_storage_delete_all(db::Connection& conn, std::string_view ext_id);

}  // namespace ovik::extensions
