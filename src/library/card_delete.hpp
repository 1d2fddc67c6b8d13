#pragma once
// Deleting a card with everything it owns: its row, sealed document, art and asset pictures,
// snapshots and extension storage, and (when asked) its chats with their documents, storage,
// memory vectors and the pictures nothing else names. Every row goes in one transaction; files
// go only after it committed, so a failed delete leaves the card, its chats and their files
// whole.
//
// Failures: "images directory is not set", "db not initialized", the database's text. Once the
// rows are gone it always succeeds.
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::library {

void card_delete(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id, bool delete_chats);

}  // namespace ovik::library
