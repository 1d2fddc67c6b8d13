#pragma once
// A member's answer to a ready ask: a grant that carries the vault's data key, the group key
// and the roster sealed to the request's key, or a denial. Either is remembered so the same
// request is not taken up again while it stays in the lobby.
#include <mutex>
#include <string>

#include "sync/lobby/lobby_turn.hpp"

namespace ovik::sync {

inline constexpr const char* kNoLongerWaitingText = "That request is no longer waiting.";

// Under `sync_lock`: grants (`ok`) or denies request `rid`.
void lobby_answer_run(bool ok, std::mutex& sync_lock, LobbyLists& lists, const LobbyCtx& ctx,
                      const RelayClient& client, const std::string& rid, const LobbyOps& ops = lobby_ops_relay());

void lobby_grants_send(LobbyLists& lists, const LobbyCtx& ctx, const RelayClient& client, const LobbyOps& ops,
                       const std::string& rid);
void lobby_deny(LobbyLists& lists, const LobbyCtx& ctx, const RelayClient& client, const LobbyOps& ops,
                const std::string& rid);

}  // namespace ovik::sync
