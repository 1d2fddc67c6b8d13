#pragma once
// A card's own art: the picture stored under the card's id in the open vault's images folder
// (never the home folder), kept in step with the row's `image` column (its MIME, or
// "image/apng" / "image/awebp" for animated art; NULL or "" for none).
#include <optional>
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The art as a data URI with the row's MIME; null without a row, a MIME or a readable file.
// Fails with "images directory is not set", "vault is locked" or the opening failure.
std::optional<std::string> card_image_get(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id);

}  // namespace ovik::storage
