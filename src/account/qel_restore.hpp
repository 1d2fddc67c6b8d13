#pragma once
// Restoring a vault on a new device from a copy of its data key kept on the account under a
// restore passphrase, and joining the account's sync group with that passphrase. The restore
// waits in QelSession's restore slot between its steps; the refresh token never reaches the page.
#include <optional>
#include <string>
#include <vector>

#include "account/account_ctx.hpp"
#include "account/browser_link.hpp"
#include "account/lobby_join.hpp"

namespace ovik::account {

inline constexpr std::size_t kCopyEntriesLooked = 8;

// The account's copies among the first 8 entries of its list, in the list's order. Throws
// "unreachable" or "no_backup".
core::Task<std::vector<VaultCopy>> account_copies_fetch(AccountCtx c, std::string access);

core::Task<OrderedJson> qel_restore_begin(AccountCtx c, LinkRun run);
core::Task<void> qel_restore_unlock(AccountCtx c, std::string passphrase);
core::Task<OrderedJson> qel_restore_finish(AccountCtx c);
void qel_restore_cancel(QelSession& session);

core::Task<void> sync_join_passphrase(AccountCtx c, LobbyJoinState& lobby, std::string passphrase);

// Signs in to the account service through the system browser.
core::Task<OrderedJson> qel_sign_in_browser(AccountCtx c, LinkRun run);

}  // namespace ovik::account
