#pragma once
// The sweep of pictures that left the library with a card or chat: a candidate key is deleted
// only when no remaining chat, card-generation session or setting names it. Chat documents name
// their pictures by the bare id, so a key is "named" when a text holds the part after its first
// "chatimg_"; a key without "chatimg_" is never swept. Settings under "exchanges_" are logs, not
// references, and are not read.
#include <string>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// Deletes, with their variants, the candidates nothing names. Deletes nothing when any text
// cannot be read or opened (its failure is thrown: "vault is locked", the read's system text,
// the settings store's texts) or when a blobs folder is missing altogether (a detached drive:
// nothing is shown unreferenced; no failure). "db not initialized" without a database. An empty
// list touches nothing.
void content_blob_paths(db::Db& db, const vault::Vault& vault, const std::string& images_folder,
                        std::vector<std::string> keys);

}  // namespace ovik::storage
