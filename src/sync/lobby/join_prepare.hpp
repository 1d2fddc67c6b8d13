#pragma once
// Before the library being left is set aside for a lobby join: what it holds, its account
// session moved out of it and a copy of its data key, kept in the waiting join.
#include "account/account_ctx.hpp"
#include "account/lobby_join.hpp"
#include "core/runtime.hpp"

namespace ovik::sync {

// "That request has ended. Turn on sync again to ask once more." without a waiting join (at
// the start, or once the session was moved out); "vault is locked"; the store's texts.
core::Task<void> sync_join_prepare_run(account::AccountCtx c, account::LobbyJoinState& join);

}  // namespace ovik::sync
