#pragma once
// The sending half of picture sync on one transport in a notes round: take down uploads no
// longer needed, send what the other devices want or lack within the transport's limits, and
// publish this device's inventory (what it holds and what it wants).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/image_store.hpp"
#include "sync/pictures/pics_receive.hpp"
#include "sync/transport/record_poster.hpp"

namespace ovik::sync {

struct PicsLimits {
    std::uint64_t largest;  // largest picture sent or asked for
    std::uint64_t budget;   // bytes of uploads held on the transport at once
};
// "relay" (8 MiB, 16 MiB) or any other transport (40 MiB, 256 MiB).
PicsLimits pics_limits(std::string_view transport);
// Picture bytes per part and the longest inventory text, from the largest record taken.
std::size_t pics_part_size(std::optional<std::size_t> record_limit);
std::size_t pics_inventory_limit(std::optional<std::size_t> record_limit);

inline constexpr std::int64_t kPicsRefreshMs = 172'800'000;  // 48 hours

struct PicsRegisters {
    PicsPending& pending;
    PicsRequested& requested;
};

// Whether it took down an upload, sent a picture or posted an inventory.
bool sync_pics_exchange(const PicsStore& store, const RecordPoster& poster, std::string_view transport,
                        std::int64_t now_ms, const PicsRegisters& registers);

// Everything picture sync posted on the transport is taken down and forgotten; the number of
// records asked to go.
std::uint64_t sync_pics_withdraw(db::Db& db, const RecordPoster& poster, std::string_view transport);

// The change note's "pics" entry for the transport; unreadable values count as none.
nlohmann::json sync_pics_note_section(db::Db& db, std::string_view transport);

}  // namespace ovik::sync
