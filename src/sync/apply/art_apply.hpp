#pragma once
// An arrived art record reconciled with the card's picture here (its bytes travel apart): the
// column set to its type when the picture here is that one, or the picture here put in the sync
// trash and removed when another device's newer one replaces it. What the database keeps of it
// and the record's ledger row land in one transaction, and the picture's removal is owed by
// that transaction, so a stop anywhere leaves either the old picture whole or the arrived record
// in force, never a missing picture that a scan would take for a change made here.
#include <string>
#include <vector>

#include "sync/apply/apply_bodies.hpp"
#include "sync/apply/apply_types.hpp"

namespace ovik::sync {

// True when the entry counts as written; a refusal or an error adds its line to `skipped`.
// With `ledger`, the entry's row is recorded in the transaction of the write (none: recorded
// by the caller).
bool art_apply(const ApplyCtx& ctx, const Incoming& w, std::vector<std::string>& skipped, BatchLedger* ledger);

}  // namespace ovik::sync
