#pragma once
// The database failure of a single-row query that found no row. The SQLite layer throws it so
// that callers can turn it into their own not-found text (see not_found_error).
#include "core/error.hpp"

namespace ovik::db {

class NoRows : public Error {
public:
    NoRows() : Error("query returned no rows") {}
};

}  // namespace ovik::db
