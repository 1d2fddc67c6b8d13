#pragma once
// Wished-for pictures go first to a live peer: decides, for one queued picture name, whether
// it joins the batch being filled.
#include <string>
#include <unordered_set>
#include <vector>

namespace ovik::sync {

inline constexpr std::size_t kPicsBatchMax = 16;

enum class PicsTake { Keep, Take };

// Take (a copy appended to `batch`; the caller drops the name from its queue) when the batch
// has room and `wished` holds the name; else Keep. Runs under the caller's lock of the wished
// list from which `wished` was built.
PicsTake sync_pics_take_wished(const std::string& name, std::vector<std::string>& batch,
                               const std::unordered_set<std::string>& wished);

}  // namespace ovik::sync
