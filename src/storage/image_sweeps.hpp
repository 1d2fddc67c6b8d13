#pragma once
// Sweeps of stored pictures whose owner is gone: theme backgrounds no theme names, and copies of
// multiplayer hosts' pictures whose game left the library.
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// Deletes "theme_bg_" pictures at least an hour old that neither `ui_theme` nor
// `ui_theme_presets` names; the number deleted. A listing or settings failure deletes nothing.
std::int64_t theme_bg_sweep(media::ImagesDir& images, vault::Vault& vault, db::Db& db);
// `now_secs` given.
std::int64_t theme_bg_sweep_at(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::int64_t now_secs);

// With a game prefix ("mpg_{host}_{player}_"): that game's pictures unless a guest card of it is
// still in the library. Without: pictures of hosts with no guest card, and of a known host's
// gone players unless a guest chat names them. The number deleted; a failure deletes nothing.
// "not a game's picture prefix".
std::int64_t mp_images_sweep(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::optional<std::string> game);

}  // namespace ovik::storage
