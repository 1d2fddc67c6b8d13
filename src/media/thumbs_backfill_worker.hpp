#pragma once
// One worker of the thumbnail backfill; several run at once over the same keys.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovik::media {

// Makes the thumbnail of one image key: its bytes, or nothing when it cannot be made. The
// caller binds the vault and the images folder (image_thumb_read).
using ThumbRead = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& key)>;

// Takes indexes from `next` until they run past `keys`, makes each key's thumbnail and counts
// the ones made in `made`. Both counters change only by atomic fetch-and-add, so no index is
// handed out twice; `keys` is only read.
void thumbs_backfill_worker(std::atomic<std::uint64_t>& next, const std::vector<std::string>& keys,
                            std::atomic<std::uint64_t>& made, const ThumbRead& thumb_read);

}  // namespace ovik::media
