#pragma once
// Typed reads of a result column that refuse a value of another storage class, so that a
// damaged row is reported rather than silently converted.
#include <cstdint>
#include <optional>
#include <string>

#include "db/statement.hpp"

namespace ovik::storage {

// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}" on mismatch.
std::string read_text(const db::Statement& stmt, int i);
std::optional<std::string> read_text_opt(const db::Statement& stmt, int i);
std::int64_t read_int(const db::Statement& stmt, int i);
std::optional<std::int64_t> read_int_opt(const db::Statement& stmt, int i);

}  // namespace ovik::storage
