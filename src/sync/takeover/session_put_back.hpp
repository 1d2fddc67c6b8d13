#pragma once
// After a takeover is rolled back: the account-service session that the join preparation moved
// out of the library being left goes back into it. Never fails; a failure is logged.
#include <string>

#include "account/lobby_join.hpp"

namespace ovik::sync {

// Takes the session out of the pending join (which keeps the rest) and writes it into the
// library at `folder`, opened with the join's copy of that library's key.
void session_put_back(account::LobbyJoinState& join, const std::string& folder);

}  // namespace ovik::sync
