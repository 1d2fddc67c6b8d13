#pragma once
// Merge-import: an imported card document becomes the stored content of an existing card,
// under that card's id. The card keeps its place (folder, favourite, tags, notes, creation
// time, chats); its content, art and derived index fields become the imported ones. Stored
// pictures of the old version that the import does not replace are carried over; those it
// replaces are deleted once the new document is written.
//
// The target row is looked up before any file is written: an id that names no card (or names
// another kind's file, like "vode_X") fails with "The card to merge into no longer exists." and
// touches nothing. Other failures: "data root is not set", "images directory is not set", the
// JSON reader's text, "vault is locked", "db not initialized", the system's and database's texts.
#include <string>

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

void card_merge_import(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                       std::string card_json, bool encrypt_images, std::string target_id);

void card_merge_import_at(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                          std::string card_json, bool encrypt_images, std::string target_id,
                          const core::Clock& clock);

}  // namespace ovik::storage
