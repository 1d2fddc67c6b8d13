#pragma once
// Small operations of the lobby on the open vault and on its in-memory lists: copies and
// comparisons of the vault's data key, the two splits of the pending lists after a lobby read,
// and a table's row count.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/lobby/lobby_lists.hpp"
#include "sync/relay/relay_lobby.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// "vault is locked" while it is.
core::Key vault_key_copy(const vault::Vault& vault);
// 64 lower-case hex digits; the working copy is wiped.
std::string vault_key_hex(const vault::Vault& vault);
// Compares all 32 bytes at once, whatever byte differs first.
bool vault_key_equals(const vault::Vault& vault, const core::Key& key);

// The request id a lobby record answers: "" when `rid` is missing or not a text.
std::string lobby_record_rid(const nlohmann::json& value);

// (first, second): first holds this vault's asks that have lapsed (older than the ask's life,
// or answered by no record read); second holds every other ask. Order is kept.
std::pair<std::vector<LobbyAsk>, std::vector<LobbyAsk>> lobby_asks_split(std::vector<LobbyAsk> asks,
                                                                         std::string_view vault_id, std::int64_t now_ms,
                                                                         const std::vector<LobbyRecord>& read);
// (first, second): first holds this vault's answers whose request no record read carries.
std::pair<std::vector<LobbyAnswered>, std::vector<LobbyAnswered>> lobby_answers_split(
    std::vector<LobbyAnswered> answers, std::string_view vault_id, const std::vector<LobbyRecord>& read);

// The number of rows of `table`, a fixed name of the caller's, never input.
std::int64_t table_row_count(db::Db& db, std::string_view table);

}  // namespace ovik::sync
