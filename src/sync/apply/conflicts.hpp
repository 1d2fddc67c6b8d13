#pragma once
// The conflicts the user settles: the list with both versions side by side, and settling one
// (or every open one) by keeping this device's version, the other one, or both. Whatever a
// choice takes out of the library goes to the sync trash; each settlement is recorded as a
// `resolution` item that the other devices apply alike.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/backup_job.hpp"
#include "sync/apply/apply_types.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/sync_tables.hpp"

namespace ovik::sync {

using DeviceNames = std::map<std::string, std::string>;

bool both_possible(std::string_view kind, std::string_view item, std::string_view reason);
// The second copy that keeping both makes: its new id and body.
std::pair<std::string, nlohmann::json> both_copy_make(const ConflictRow& row, const std::string& device_name);

// The open conflicts, oldest first.
nlohmann::ordered_json sync_conflicts_list(const ApplyCtx& ctx, const DeviceNames& names);
// Settles one conflict; the changed pairs.
Changed conflict_settle(const ApplyCtx& ctx, const DeviceNames& names, const std::string& id, const std::string& choice);
// One id, or every open conflict (`id` none); the count of "both" choices left open, and the
// pairs to announce.
std::int64_t sync_conflicts_resolve(const ApplyCtx& ctx, library::BackupJob& job, const DeviceNames& names,
                                    const std::optional<std::string>& id, const std::string& choice, Changed& changed);

// After an unlock with sync on: conflicts of cards and filings whose two versions differ only by
// a folder of the same name are settled keeping the library's version, and trash copies such
// conflicts left that differ from the library only so (or not at all) are removed. The settled
// conflicts and the trash rows removed.
std::pair<std::size_t, std::size_t> conflicts_tidy_at_unlock(const ApplyCtx& ctx);

}  // namespace ovik::sync
