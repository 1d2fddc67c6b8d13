#pragma once
// The sync trash (every body sync took out of the library, with the reason in words) and the
// conflict table (every conflict the merge found, open or settled), and the label an item is
// shown under in both.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/apply/apply_types.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik::sync {

// The trash reasons, exact texts.
inline constexpr std::string_view kWhyPeerDeleted = "deleted on another device";
inline constexpr std::string_view kWhyNotKept = "not kept in a sync conflict";
inline constexpr std::string_view kWhyReplacedByOther = "replaced by the other version of a sync conflict";
inline constexpr std::string_view kWhyReplacedByRestore = "replaced by an item put back from the trash";
inline constexpr std::string_view kWhyBranchDropped = "the other version of a sync conflict was kept";
inline constexpr std::string_view kWhyChoseDelete = "a sync conflict chose the delete";
inline constexpr std::string_view kWhyArtReplaced = "replaced by newer art from another device";

// One trash row; `at` is now. The second form on a connection the caller holds.
void trash_insert(db::Db& db, std::string_view kind, std::string_view id, std::string_view why,
                  const std::optional<std::string>& device, const nlohmann::json& body);
void trash_insert_on(db::Connection& conn, std::string_view kind, std::string_view id, std::string_view why,
                     const std::optional<std::string>& device, const nlohmann::json& body);

struct ConflictRow {
    std::string id, kind, item, reason;
    std::int64_t at = 0;
    bool mine = false;
    std::string loser_device;
    nlohmann::json body;  // null when NULL or unreadable
    std::optional<std::string> branch;
    bool resolved = false;
};

// With no id every open row, with an id that row settled or not; oldest first.
std::vector<ConflictRow> conflict_rows_read(db::Db& db, const std::optional<std::string>& id);

struct NewConflictRow {
    std::string id, kind, item, reason;
    bool mine = false;
    std::string loser_device, winner_hash, loser_hash;
    nlohmann::json body;
    std::optional<std::string> branch;
};

// Inserts the rows whose ids are new (a settled id is never raised again); the rows added.
std::size_t conflicts_insert(db::Db& db, const std::vector<NewConflictRow>& rows);

// The name an item is shown under.
std::string item_label(std::string_view kind, std::string_view id, const nlohmann::json& body);

}  // namespace ovik::sync
