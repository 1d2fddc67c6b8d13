/*
 * Tries the candidate keys in the order given, so an earlier live entry wins over a later one.
 */
#include "remote/serving/expiring_entry.hpp"

namespace ovik::remote {

std::optional<std::string> expiring_entry_get(const std::map<std::string, ExpiringEntry>& entries,
                                              const std::vector<std::string>& candidates, std::uint64_t now) {
    if (entries.empty() || candidates.empty()) return std::nullopt;
    for (const auto& key : candidates) {
        auto it = entries.find(key);
        if (it == entries.end()) continue;
        // The second of expiry already counts as expired: with `now` 100, an entry with 100 is
        // skipped and 101 passes.
        if (it->second.expires <= now) continue;
        if (it->second.marker == kLocalMarker) continue;
        return it->second.name;
    }
    return std::nullopt;
}

}  // namespace ovik::remote
