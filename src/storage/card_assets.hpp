#pragma once
// The pictures a card document references: its stored-asset keys, its embedded art, the keys a
// new version stops referencing, and the art extraction of a save.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/content_write.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The stored-asset keys of `data.assets`, in entry order (duplicates kept).
std::vector<std::string> card_asset_keys(const nlohmann::json& doc);

// The first embedded picture as a data URI: an "icon" or "avatar" asset whose `uri` begins
// "data:image", else `imported_from.original.avatar` when it does.
std::optional<std::string> card_asset_images(const nlohmann::json& doc);

// The stored version's asset keys (read from `blob_path`) that `next` no longer names, in the
// stored order. Empty when there is no readable stored version.
std::vector<std::string> card_dropped_asset_keys(const vault::Vault& vault, const std::string& blob_path,
                                                 const nlohmann::json& next);

// Stores the document's embedded picture as the art of `image_key` through the image store
// (sealed when `encrypt`) as one file of the card's save `write`, drops the key's stale
// thumbnails and gives the picture's MIME type; nothing when the document carries no picture that decodes. Fails with
// "images directory is not set", "vault is locked" or the file system's text.
std::optional<std::string> extract_image(const nlohmann::json& doc, media::ImagesDir& images,
                                         const std::string& image_key, db::ContentWrite& write, bool encrypt);

}  // namespace ovik::storage
