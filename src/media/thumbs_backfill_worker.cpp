/*
 * Each worker takes the next index until the list runs out, so a slow picture holds up one worker,
 * not the rest.
 */
#include "media/thumbs_backfill_worker.hpp"

namespace ovik::media {

void thumbs_backfill_worker(std::atomic<std::uint64_t>& next, const std::vector<std::string>& keys,
                            std::atomic<std::uint64_t>& made, const ThumbRead& thumb_read) {
    for (;;) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= keys.size()) return;
        if (thumb_read(keys[i])) made.fetch_add(1);
    }
}

}  // namespace ovik::media
