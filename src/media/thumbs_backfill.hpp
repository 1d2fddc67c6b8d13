#pragma once
// The static tiles still missing from the open vault's images folder: how many, and building
// them on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

// The stems of the folder's ".img" files with neither a ".thumb" nor a ".nothumb" beside them,
// in listing order; empty when the folder cannot be listed.
std::vector<std::string> pending_thumb_keys(const std::string& folder);

// How many workers build `pending` tiles on a machine offering `processors` (0: unknown):
// two left free above two processors, at most 16, never more than the pictures.
unsigned thumbs_backfill_workers(unsigned processors, std::size_t pending);

std::int64_t thumbs_pending_count(ImagesDir& images);

// Builds every pending tile; the number built. "images directory is not set".
core::Task<std::int64_t> thumbs_backfill(core::Runtime& rt, ImagesDir& images, vault::Vault& vault);

}  // namespace ovik::media
