#pragma once
// A member device's turn in the account lobby: keep its advert current, take up the join
// requests addressed to its group with a fresh nonce each, check the askers' reveals against
// their commitments, drop what lapsed, and tell the page when what it shows changed. Records
// that fail a check are passed over without a word; a failure of this device's own steps is
// logged and ends the turn.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/group/group_key.hpp"
#include "sync/lobby/lobby_post.hpp"
#include "sync/lobby/lobby_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// At most this many asks are held per device; more wait for a later turn.
inline constexpr std::size_t kLobbyAsksMax = 8;

// The open vault and this device's place in it.
struct LobbyCtx {
    vault::Vault& vault;
    db::Db& db;
    DeviceFiles& files;
    DeviceIdentity identity;
    VaultScopeRead scope;
};

// Whole seconds since 1970 times 1000; 0 before 1970.
std::int64_t lobby_now_ms();

// One turn. `client` is none while nobody is signed in: then nothing at all happens. `changed`
// runs when the published views changed (the page's `sync://lobby`). Runs under the mailbox lock,
// which the caller holds.
void lobby_turn(LobbyLists& lists, const LobbyCtx& ctx, const std::optional<RelayClient>& client, std::int64_t now_ms,
                const std::function<void()>& changed, const LobbyOps& ops = lobby_ops_relay());

// The asks taken up that still wait for an answer (the asker's reveal, then the person's
// choice): those not older than an ask's life. Memory only, so the schedule may ask anywhere.
// An ask of a vault left since counts until it lapses.
std::uint64_t lobby_asks_waiting(LobbyLists& lists, std::int64_t now_ms);

// This device's ready asks with their comparison codes, in list order.
std::vector<LobbyAsking> lobby_asks_view(LobbyLists& lists, const std::string& device, const core::Key& own_public);

}  // namespace ovik::sync
