#pragma once
// Every tag in use across the library.
#include <string>
#include <vector>

#include "db/db.hpp"

namespace ovik::storage {

// The distinct trimmed pieces of every non-empty `tags` column, in ascending byte order
// (case-sensitive: "B" before "a", and "a" and "A" are two tags).
std::vector<std::string> all_tags(db::Db& db);

}  // namespace ovik::storage
