#pragma once
// The outbox pass: every control record this device stands behind (Kept) is looked at on each
// devices step, once per transport. An entry whose purpose is fulfilled is taken down and
// dropped; one still needed is posted again once its copy is older than 25 days, so a copy
// always lies in the box; the rest stay. Withdrawals take chosen entries down at once.
#include <string_view>

#include "sync/control/control_record.hpp"

namespace ovik::sync {

// A live entry's copy older than this is posted again.
inline constexpr std::int64_t kOutboxRenewMs = 2'160'000'000;
// A "retired" record stays this long after it was posted.
inline constexpr std::int64_t kRetiredKeepMs = 31'536'000'000;

void outbox_process(ControlCtx& ctx, SyncTransport& transport);

// Entries with why "join" (this device's join requests).
void outbox_withdraw_join(ControlCtx& ctx, SyncTransport& transport);
// `rekey` entries of why "rotation" whose body `hash` is not `epoch_hash`.
void outbox_withdraw_stale_rekeys(ControlCtx& ctx, SyncTransport& transport, std::string_view epoch_hash);
// Entries whose why begins with "rotation".
void outbox_withdraw_rotation(ControlCtx& ctx, SyncTransport& transport);

}  // namespace ovik::sync
