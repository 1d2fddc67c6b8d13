#pragma once
// A card's own art: the picture stored under the card's id in the open vault's images folder
// (never the home folder), kept in step with the row's `image` column (its MIME, or
// "image/apng" / "image/awebp" for animated art; NULL or "" for none).
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The art as a data URI with the row's MIME; null without a row, a MIME or a readable file.
// Fails with "images directory is not set", "vault is locked" or the opening failure.
std::optional<std::string> card_image_get(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id);

// Stores new art (sealed when `encrypt`) and records its MIME, "image/apng" or "image/awebp" for
// animated art. Replacing art the card already had, by a person (`user_change`), earns an
// imported card the automatic "new art" tag when the user switched it on; the tag added is the
// answer. Fails with "not a data: image URI", "vault is locked", "card no longer exists" (no file
// is written then), "db not initialized" or the system's text.
std::optional<std::string> card_image_set(media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                                          std::string id, std::string data_uri, bool encrypt,
                                          std::optional<bool> user_change);

// Deletes the art and its tiles and clears the row's MIME. A missing row is no failure.
void card_image_clear(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id);

// Marks animated art stored before the marks existed; the number newly marked. Running it again
// gives 0.
std::int64_t cards_detect_animated(media::ImagesDir& images, vault::Vault& vault, db::Db& db);

}  // namespace ovik::storage
