#pragma once
// A card's picture for the guests' avatar route, as a data URI; nothing when the card has no
// readable picture.
#include <optional>
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::multiplayer {

std::optional<std::string> card_picture(media::ImagesDir& images, vault::Vault& vault, db::Db& db, const std::string& card_id);

}  // namespace ovik::multiplayer
