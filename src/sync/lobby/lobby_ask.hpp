#pragma once
// The asking side of a lobby join: posting the request, revealing the nonce once members
// answered, and reading the answer. A grant is taken only when it opens under its own context
// with the request's secret and comes from a member seen when the request was made.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "sync/group/member_records.hpp"
#include "sync/lobby/lobby_post.hpp"
#include "sync/lobby/lobby_state.hpp"

namespace ovik::sync {

inline constexpr const char* kNoAdvertText = "No device syncs that vault right now.";
inline constexpr const char* kRequestEndedText = "That request has ended. Turn on sync again to ask once more.";

// Withdraws this device's earlier request, then asks `group` to let it join.
void lobby_ask(LobbyLists& lists, const std::string& device, const RelayClient& client, const std::string& group,
               const std::string& name, std::int64_t now_ms, const LobbyOps& ops = lobby_ops_relay());

// Takes out every request of `device` and takes their records down (a failure is ignored).
void lobby_requests_withdraw(LobbyLists& lists, const std::string& device, const RelayClient* client,
                             const LobbyOps& ops = lobby_ops_relay());

// What an approval does: `dek` is compared with the vault's key by the caller.
using LobbyApproved = std::function<JoinView(const std::string& group, const GrantPayload& payload)>;

// Where this device's request stands, advancing it as records arrive.
JoinView lobby_join_view(LobbyLists& lists, const std::string& device, const RelayClient& client, std::int64_t now_ms,
                         const LobbyApproved& approved, const LobbyOps& ops = lobby_ops_relay());

}  // namespace ovik::sync
