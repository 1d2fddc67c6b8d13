#pragma once
// Applying a batch of other devices' items to the open vault: each checked, set against this
// device's ledger row and merged; then conflicts stored, deletions carried out, bodies written
// and the ledger rows recorded: each deletion's with it, those of the items a write lands (the
// restore commit, a list row, the roster, a settlement) in that write, the others in one
// transaction after it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/apply/apply_types.hpp"

namespace ovik::sync {

struct ApplyOutcome {
    std::vector<std::string> skipped;                           // refused or not written
    std::vector<std::pair<std::string, std::string>> applied;   // written, then deleted
    std::vector<std::pair<std::string, std::string>> unmatched; // ledger row is not the entry
    // Items whose sender lacks some of what stands here once the batch is in (a version beside
    // the one it sent, a merged chat, a branch chat made here, a device record let in by this
    // device's lobby approval): announced like local saves, to the sender too.
    std::vector<std::pair<std::string, std::string>> made;
    std::size_t written = 0;
    std::size_t deleted = 0;
    std::size_t conflicts = 0;
};

// Whether this vault syncs the item (settings-derived kinds only beside a settings table).
bool item_syncs(std::string_view kind, std::string_view id, bool has_settings);

// Told the items a batch wrote and deleted (ApplyOutcome::applied) as soon as they stand in the
// library, rows committed and files in place, while the sync lock is still held: the files are
// flushed and the ledger rows the commit did not carry recorded after it (a stop in between is
// finished by the settling of the files' record). Must not throw.
using AppliedNow = std::function<void(const std::vector<std::pair<std::string, std::string>>& applied)>;

// Holds the vault's sync lock exclusively for the whole batch and first records local changes
// of the batch's kinds, so an edit saved but not yet recorded is merged, not overwritten.
ApplyOutcome apply_entries(const ApplyCtx& ctx, bool has_settings, const std::vector<Incoming>& batch,
                           const AppliedNow& applied_now = {});

}  // namespace ovik::sync
