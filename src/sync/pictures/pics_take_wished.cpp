/*
 * Copies a queued name into the batch if it is wished for and fewer than kPicsBatchMax names are
 * there.
 */
#include "sync/pictures/pics_take_wished.hpp"

namespace ovik::sync {

PicsTake sync_pics_take_wished(const std::string& name, std::vector<std::string>& batch,
                               const std::unordered_set<std::string>& wished) {
    if (batch.size() >= kPicsBatchMax || wished.empty() || !wished.contains(name)) return PicsTake::Keep;
    batch.push_back(name);
    return PicsTake::Take;
}

}  // namespace ovik::sync
