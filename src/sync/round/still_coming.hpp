#pragma once
// What this device is still to receive: first copies under way from linked devices, and the
// devices around whose libraries it has not copied yet.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/state/live_pending.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct Copying {
    std::string device;
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> kinds;  // (kind, total, done)
};

struct Progress {
    std::vector<Copying> copying;
    std::vector<std::pair<std::string, std::string>> waiting;  // (device, name)
};

inline constexpr std::int64_t kRecentPeerMs = 259'200'000;  // three days

// (total, received) of the pictures this library still waits for, when it waits for any.
using PicturesComing = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Copies under way come from the live sessions' table (`live`, when given); without one, the
// pictures under way count as a copy from the device of the first note younger than three
// days. The waiting devices: members other than `me`, not removed or replaced, with no
// "copied:" mark and no copy under way, whose stored note is younger than three days and still
// offers what the rounds have not taken in (not handled, and announcing more than it lists or
// listing an item this vault lacks).
Progress still_coming(const vault::Vault& vault, db::Db& db, const std::string& me, std::int64_t now,
                      const LivePending* live = nullptr, PicturesComing pictures = std::nullopt);

nlohmann::ordered_json progress_json(const Progress& progress);

}  // namespace ovik::sync
