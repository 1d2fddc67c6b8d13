#pragma once
// Deleting one chat for good: its extension storage, index row (the preview goes with it),
// memory vectors and sealed document, then the pictures only it named.
//
// Failures: "images directory is not set" and "db not initialized" before any change; the
// extension storage's or the database's text. Problems with the file or the images folder
// never fail it, nor does the picture sweep.
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::library {

void vode_delete(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id);

}  // namespace ovik::library
