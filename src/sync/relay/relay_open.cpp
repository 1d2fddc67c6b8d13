/*
 * The returned factory keeps the runtime, engine and session by reference and owns its service, so
 * each call builds a new client around the given vault and database.
 */
#include "sync/relay/relay_open.hpp"

#include "account/account_ctx.hpp"

namespace ovik::sync {

RelayOpen relay_open_account(core::Runtime& rt, core::HttpEngine& http, account::QelSession& session,
                             core::AccountService service) {
    RelayOpen open;
    open.client = [&rt, &http, &session, service = std::move(service)](vault::Vault& vault, db::Db& db) {
        return relay_client_new(account::AccountCtx{rt, http, vault, db, session, service});
    };
    return open;
}

}  // namespace ovik::sync
