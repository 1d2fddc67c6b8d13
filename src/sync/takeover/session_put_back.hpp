#pragma once
// After a takeover is rolled back: the account-service session that the join preparation moved
// out of the library being left goes back into it. Never fails; a failure is logged.
#include <string>

#include "account/lobby_join.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Takes the session out of the pending join (which keeps the rest) and writes it into the
// library at `folder`, opened with the join's copy of that library's key.
void session_put_back(account::LobbyJoinState& join, const std::string& folder);

// The same before any run began: the library being left is still the open one, so the session
// goes into it through `vault` and `db`, and only while the vault holds that library's key.
void session_put_back_open(account::LobbyJoinState& join, vault::Vault& vault, db::Db& db);

}  // namespace ovik::sync
