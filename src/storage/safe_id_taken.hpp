#pragma once
// Whether an id's file name is already another row's. Files are named after the safe id (the id
// with '/', '\' and ':' made '_'), so the ids that share one are those that differ only where
// the safe form has '_'. They are looked up through the table's id key, one seek per spelling
// still possible, instead of computing the safe form of every row: a restore or a sync apply
// checks each new id of its batch, which over a scan of the table grew with the square of the
// library.
#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace ovik::storage {

// Whether `table` (whose `id` is its TEXT primary key) holds a row whose id has the safe form
// `safe`, leaving out the row `except` when one is given. The same answer as
// "SELECT 1 FROM {table} WHERE id<>{except} AND replace(replace(replace(id, '/', '_'), '\',
// '_'), ':', '_')={safe}", without reading every row. Runs on the caller's locked connection.
bool safe_id_taken(db::Connection& conn, std::string_view table, std::string_view safe,
                   std::optional<std::string_view> except);

}  // namespace ovik::storage
