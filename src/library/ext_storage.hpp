#pragma once
// The extension storage table (`ext_storage`, one row per value an extension keeps, scoped to
// the extension ("" global), a chat ("vode:{id}") or a card ("card:{id}")), as far as the rest
// of the library needs it: making sure it exists in the scoped layout, and deleting the rows of
// deleted cards and chats. Operations take the connection the caller has locked; failures are
// the database's own texts.
#include <string>
#include <vector>

namespace ovik::db {
class Connection;
}

namespace ovik::library {

// The schema that holds the account's shared tables: "main" when it has a `settings` table,
// else "home" when a database of that name is attached (an extra vault is open), else "main".
std::string shared_schema(db::Connection& conn);

// Whether `schema`'s `ext_storage` is in place in the scoped layout with its scope index.
bool ext_storage_ready(db::Connection& conn, const std::string& schema);

// Creates `ext_storage` in the shared schema when it is missing, brings an older unscoped
// table to the scoped layout and makes sure of its scope index. Safe before every use.
void ext_tables_ensure(db::Connection& conn);

// Brings `schema`'s `ext_storage` to the scoped layout (old rows get the global scope) in one
// savepoint, then makes sure of the index `ext_storage_scope`.
void ext_storage_migrate_scope(db::Connection& conn, const std::string& schema);

// Deletes every extension's rows of each scope, in order, stopping at the first failure (the
// scopes before it stay deleted). An empty list touches no table.
void ext_storage_scope_delete(db::Connection& conn, const std::vector<std::string>& scopes);

}  // namespace ovik::library
