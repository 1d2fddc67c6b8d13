#pragma once
// Opening a library's database: db::open_database with what a library adds, a folder backup
// before the migrations change an existing library and the open-time card passes after them.
#include <functional>
#include <memory>
#include <string>

#include "db/open.hpp"

namespace ovik::vault {
class Vault;
}

namespace ovik::library {

// The hooks of a library's open, for `vault`'s documents (which must outlive them).
db::OpenHooks open_hooks(vault::Vault& vault);

// db::open_database with open_hooks(vault); the same failure texts, and
// "folder backup before migrating failed: ..." when the folder backup fails.
std::unique_ptr<db::Connection> open_database(const std::string& path, vault::Vault& vault,
                                              const std::function<void()>& on_upgrade);

}  // namespace ovik::library
