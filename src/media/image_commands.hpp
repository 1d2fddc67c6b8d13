#pragma once
// The page's commands on the image store.
#include <cstdint>
#include <optional>
#include <string>

#include "db/content_write.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

// The key's picture as a data URI with `mime`, or nothing (empty `mime`, no readable file).
std::optional<std::string> image_get(ImagesDir& images, vault::Vault& vault, std::string key, std::string mime);
// Stores the data URI's bytes (sealed when `encrypt`) and gives back its MIME.
std::string image_set(ImagesDir& images, vault::Vault& vault, std::string key,
                      std::string data_uri, bool encrypt);
// The same picture written as one file of a larger save (a card's art).
std::string image_write(ImagesDir& images, db::ContentWrite& write, const std::string& key,
                        const std::string& data_uri, bool encrypt);
// Deletes an "asset_", "studioimg_" or "mpsound_" picture with its variants.
void image_delete(ImagesDir& images, std::string key);
// The commands' forms: the same, guarded as a card's art when a card has the key as its id.
std::string image_set_cmd(ImagesDir& images, vault::Vault& vault, db::Db& db, std::string key,
                          std::string data_uri, bool encrypt);
void image_delete_cmd(ImagesDir& images, vault::Vault& vault, db::Db& db, std::string key);
// Moves every picture and variant file from one folder to another; the number moved.
std::uint64_t images_move(std::string old_dir, std::string new_dir);

}  // namespace ovik::media
