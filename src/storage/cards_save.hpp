#pragma once
// Saving a card document sent by the page: the sealed blob first, then the whole index row
// derived again from the document, with the card's art, a daily snapshot of the previous
// version, the removal of asset pictures it stopped naming and the automatic "edited" tag.
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "storage/card_meta.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// The command body. `folder_id` "__unfiled__" means no folder.
CardMeta card_save(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                   std::string card_json, bool encrypt_images,
                   std::optional<std::string> folder_id);

// The same with the clock that stamps the row and decides the daily snapshot.
CardMeta card_save_at(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                      std::string card_json, bool encrypt_images,
                      std::optional<std::string> folder_id, const core::Clock& clock);

}  // namespace ovik::storage
