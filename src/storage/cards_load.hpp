#pragma once
// Loading one card's whole document for the page, with the row's organisation fields written
// into its `org` (the row is their authority).
#include <string>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The document as compact JSON with sorted keys. Fails with "card not found: {id}", the
// missing-file sentence, the system's read text, "vault is locked", the opening texts,
// "card blob is not valid UTF-8" or the JSON reader's text. The file is read and opened after
// the database lock is released.
std::string card_load(vault::Vault& vault, db::Db& db, std::string id);

}  // namespace ovik::storage
