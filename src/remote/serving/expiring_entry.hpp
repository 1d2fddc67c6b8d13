#pragma once
// The remote-access server's lookup of a live entry among candidate keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovik::remote {

struct ExpiringEntry {
    std::string marker;
    std::string name;
    std::uint64_t expires = 0;  // Unix seconds
};

// The marker of entries made for this machine itself ("This computer"): never returned.
inline const std::string kLocalMarker = std::string("\0local", 6);

// The name of the first candidate whose entry exists, expires after `now` and is not the
// local marker's; nothing otherwise. The caller holds the map owner's lock.
std::optional<std::string> expiring_entry_get(const std::map<std::string, ExpiringEntry>& entries,
                                              const std::vector<std::string>& candidates, std::uint64_t now);

}  // namespace ovik::remote
