#pragma once
// Where a card's files live and who may write them. A card's blob is "{blobs}/{safe id}.blob"
// and its picture key is the safe id (the id with '/', '\' and ':' made '_'), so the id is
// checked against every other item that could own the same file name before a save.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The id with every '/', '\' and ':' replaced by '_'; "That card id is not allowed." for an
// id holding a NUL byte.
std::string card_safe_id(std::string_view id);

// "{blobs folder}/{safe id}.blob".
std::string card_blob_path(const std::string& blobs_folder, std::string_view id);

// Refuses a card id whose files would be another item's: a NUL byte, a new id with a reserved
// prefix of another kind's blob or picture, or an id whose safe form is another card's.
// Runs on the caller's locked connection. Throws
// "This card's id starts with a reserved prefix (vode_ / wb_). Re-import it with a new id."
// or "That card id is not allowed.".
void card_id_check(db::Connection& conn, const std::string& id);

// Whether a safe id begins with a prefix that names another kind's blob or picture (the ids a
// new card may not take): files named after such an id may belong to something else.
bool card_safe_id_reserved(std::string_view safe);

// The stored document at a blob path: read, opened with the data key and parsed. Nothing on
// any failure.
std::optional<nlohmann::json> blob_json_load(const vault::Vault& vault, const std::string& blob_path);

// The stored version of a card through its row's blob path; nothing when there is no row, no
// database, or the document cannot be loaded.
std::optional<nlohmann::json> card_stored_load(const vault::Vault& vault, db::Db& db, const std::string& id);

}  // namespace ovik::storage
