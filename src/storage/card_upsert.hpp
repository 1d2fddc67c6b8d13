#pragma once
// The one statement through which a card save writes a whole `cards` row.
#include <string>

#include "db/connection.hpp"
#include "storage/card_meta.hpp"

namespace ovik::storage {

// INSERT of the full row with ON CONFLICT(id) DO UPDATE. An existing row keeps `id` and
// `created_at`, takes the new `blob_path`, keeps its `image` unless the new one is set, and keeps
// `update_status` / `update_version_num` only while `ovik_id` and `ovik_version_id` are the
// stored ones. The caller holds the Db lock. Throws the database's text.
void card_row_upsert(db::Connection& conn, const CardMeta& row, const std::string& blob_path,
                     const std::string& search_text, const std::string& description, const std::string& personality,
                     const std::string& scenario);

}  // namespace ovik::storage
