#pragma once
// The schema at version 1: one script (every CREATE with IF NOT EXISTS) and eight column
// additions that fill in what databases from before schema versions lack.
#include <string_view>

namespace ovik::db {

class Connection;

extern const std::string_view kBaselineScript;
extern const std::string_view kBaselineAdditions[8];

// Runs the script as one batch, then the additions in order; a duplicate column is no failure.
// No transaction: the caller holds the connection alone. Throws the database's text.
void apply_baseline(Connection& conn);

// Whether a failure text says the column already exists (compared lower-cased).
bool is_duplicate_column(std::string_view error_text);

// Runs one column addition, passing over the failure that the column already exists.
void tolerate_duplicate_column(Connection& conn, std::string_view sql);

}  // namespace ovik::db
