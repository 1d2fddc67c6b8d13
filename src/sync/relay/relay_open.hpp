#pragma once
// How a device reaches the relay's mailbox: the relay client of the signed-in account, made
// when a mailbox command or round asks for it, under the process-wide slow-down window.
#include <functional>

#include "account/qel_session.hpp"
#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "sync/relay/relay_client.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct RelayOpen {
    // The client of the account signed in now; throws the token step's words when nobody is.
    // Blocking.
    std::function<RelayClient(vault::Vault&, db::Db&)> client;
    RelaySlowDown* window = &relay_process_window();

    explicit operator bool() const { return static_cast<bool>(client); }
};

// The relay of the account that `session` holds, through the account service `service`. The
// references are the application's services, which outlive every command and round.
RelayOpen relay_open_account(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session,
                             core::AccountService service);

}  // namespace ovik::sync
