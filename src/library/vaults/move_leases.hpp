#pragma once
// Edit leases around a move: a card, or one of its chats, that another device is editing
// right now does not move.
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "library/vaults/vault_hooks.hpp"

namespace ovik::library {

// "card:" + each id, then "vode:" + each of their chats, in order.
std::vector<std::string> move_lease_keys(db::Connection& conn, const std::vector<std::string>& ids);
// "{} is editing one of these characters or their chats right now."
std::string editing_error(const std::string& holder);
// Fails with editing_error of a live foreign holder (claiming every key for this computer
// otherwise, when `take`), or "remote access is unavailable".
void move_leases(const VaultHooks& hooks, const std::vector<std::string>& keys, bool take);

// The command: the check alone, claiming nothing.
void vault_move_check(db::Db& db, VaultHooks& hooks, std::vector<std::string> ids);

}  // namespace ovik::library
