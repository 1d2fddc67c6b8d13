#include "account/commands.hpp"

#include "account/account_ctx.hpp"
#include "account/qel_api.hpp"
#include "account/qel_sign_in.hpp"
#include "account/qel_token.hpp"
#include "core/endpoints.hpp"

namespace ovik::account {
namespace {

// An operation on an AccountCtx made from the managed state, run as the command's coroutine.
template <class R, class... A>
core::Task<R> run_with(core::Task<R> (*op)(AccountCtx&, A...), core::Runtime& rt, core::HttpEngine& http,
                       vault::Vault& vault, db::Db& db, QelSession& session, A... args) {
    AccountCtx c{rt, http, vault, db, session, core::endpoints().account};
    auto task = op(c, std::move(args)...);
    co_return co_await std::move(task);
}

template <class R, class... A>
auto session_body(core::Task<R> (*op)(AccountCtx&, A...)) {
    return [op](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db, QelSession& session,
                A... args) { return run_with(op, rt, http, vault, db, session, std::move(args)...); };
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    // Sign-up, sign-in and mails
    t.async("qel_sign_up", session_body(qel_sign_up), {"email", "password", "displayName?"});
    t.async("qel_resend_signup", session_body(qel_resend_signup), {"email"});
    t.async("qel_sign_in_password", session_body(qel_sign_in_password), {"email", "password"});
    t.async("qel_sign_in_ovik", session_body(qel_sign_in_ovik), {"ovikToken", "existingOnly?"});
    t.async("qel_resend_verification", session_body(qel_resend_verification), {"ovikToken?"});

    // Access token and session
    t.async("qel_access_token", session_body(qel_access_token), {"stale?"});
    t.async("qel_check_again", session_body(qel_check_again));
    t.async("qel_sign_out", session_body(qel_sign_out));
    t.async("qel_account_info", session_body(qel_account_info));

    // Proxy
    t.async("qel_api", session_body(qel_api), {"method", "path", "body?", "auth", "bearer?"});
}

}  // namespace ovik::account
