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

// The schema of the account's shared tables (library::shared_schema).
std::string home_attached(db::Connection& conn);

// Every operation on the extension tables runs this first, under the Db lock: the seven tables
// of this folder, then the library's ext_storage (in its scoped layout). Throws the
// database's text.
void ext_tables_ensure(db::Connection& conn);

void ext_storage_delete_all(db::Connection& conn, std::string_view ext_id);

}  // namespace ovik::extensions
