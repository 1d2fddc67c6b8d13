/*
 * Ties command names to the account, hand-off and companion-site operations. A command's callable
 * takes the managed state as leading references and the caller's arguments after them; the name
 * lists in register_commands cover only the latter. The helpers bundle the references into the
 * context an operation expects, anew for each call, and return the operation's task. In the
 * lambdas a name ending in a question mark belongs to a std::optional parameter.
 */
#include "account/commands.hpp"

#include "account/account_ctx.hpp"
#include "account/browser_link.hpp"
#include "account/handoff.hpp"
#include "account/lobby_join.hpp"
#include "account/ovik_delete.hpp"
#include "account/ovik_site.hpp"
#include "account/qel_restore.hpp"
#include "platform/paths.hpp"
#include "account/qel_api.hpp"
#include "account/qel_sign_in.hpp"
#include "account/qel_token.hpp"
#include "core/endpoints.hpp"

namespace ovik::account {
namespace {

// An operation on an AccountCtx made from the managed state, run as the command's coroutine.
template <class R, class... A>
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, http, vault, db, session outlive the runtime's tasks
core::Task<R> run_with(core::Task<R> (*op)(AccountCtx, A...), core::Runtime& rt, core::HttpEngine& http,
                       vault::Vault& vault, db::Db& db, QelSession& session, A... args) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    AccountCtx c{rt, http, vault, db, session, core::endpoints().account};
    // c and args live in this coroutine's frame, so they last until op has finished. op's result
    // or exception passes straight through to whoever awaits the command.
    auto task = op(c, std::move(args)...);
    co_return co_await std::move(task);
}

// Builds the callable from op's signature: A... is whatever op takes after the context. For an op
// taking AccountCtx and one std::string, that is five state references and then a string, so a
// changed op signature changes the command's arguments and its name list must follow.
template <class R, class... A>
auto session_body(core::Task<R> (*op)(AccountCtx, A...)) {
    return [op](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db, QelSession& session,
                A... args) { return run_with(op, rt, http, vault, db, session, std::move(args)...); };
}

AccountCtx make_ctx(core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db, QelSession& session) {
    return AccountCtx{rt, http, vault, db, session, core::endpoints().account};
}

// The restore and the browser sign-in also run the browser hand-off.
template <class R>
auto browser_body(core::Task<R> (*op)(AccountCtx, LinkRun)) {
    return [op](core::Runtime& rt, core::HttpEngine& http, platform::Shell& shell, HandoffState& handoff, vault::Vault& vault,
                db::Db& db, QelSession& session) -> core::Task<R> {
        // The inner lambda is a coroutine and therefore captures nothing. Captures would live in
        // the closure, a temporary that is gone once this return statement ends, while parameters
        // are kept in the coroutine's frame. Moving op, c or run into a capture list would leave
        // the resumed task reading a dead object.
        return [](auto op, AccountCtx c, LinkRun run) -> core::Task<R> {
            auto task = op(c, run);
            co_return co_await std::move(task);
        }(op, make_ctx(rt, http, vault, db, session), LinkRun{rt, http, shell, handoff});
    };
}

core::Task<std::string> link_via_browser(core::Runtime& rt, core::HttpEngine& http, platform::Shell& shell,
                                         HandoffState& handoff, std::string site_url, std::string api_base,
                                         std::string purpose) {
    return ovik_link_via_browser(LinkRun{rt, http, shell, handoff}, std::move(site_url), std::move(api_base), std::move(purpose));
}

// run_with deduces A both from the operation and from the argument, and the two must agree: with a
// std::string passed here, the operation has to take a std::string by value, not a const
// reference.
core::Task<void> restore_unlock(core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                QelSession& session, std::string passphrase) {
    return run_with(qel_restore_unlock, rt, http, vault, db, session, std::move(passphrase));
}

// LobbyJoinState isn't among the state references that session_body passes on, hence a wrapper of
// its own. Its inner lambda takes everything as parameters for the same reason as in browser_body.
core::Task<void> join_passphrase(core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                 QelSession& session, LobbyJoinState& lobby, std::string passphrase) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): lobby outlives the runtime's tasks
    return [](AccountCtx c, LobbyJoinState& lobby, std::string passphrase) -> core::Task<void> {
        auto task = sync_join_passphrase(c, lobby, std::move(passphrase));
        co_await std::move(task);
    }(make_ctx(rt, http, vault, db, session), lobby, std::move(passphrase));
}

// Companion operations get the companion endpoint here, where make_ctx uses the account one. The
// base URL a caller passes travels separately, as an argument.
SiteCtx site_ctx(core::Runtime& rt, core::HttpEngine& http) { return SiteCtx{rt, http, core::endpoints().companion}; }

RecoveryCtx recovery_ctx(core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db) {
    return RecoveryCtx{site_ctx(rt, http), vault, db, platform::app_data_dir()};
}

}  // namespace

// The names are what callers use, so a renamed command or argument breaks them without a compile
// error. Argument names pair with parameters by position: for ovik_login, emailOrUsername goes
// with user. Many neighbours are both strings, so swapping two names in a list compiles and mixes
// up the values.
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

    // Browser hand-off
    t.sync("ovik_handoff_pending", [](HandoffState& h) { return h.pending_query(); });
    // Fills the reply slot that a waiting browser_link_run polls. A rejected code throws to the
    // caller of this command only; the slot is left as it was and the wait goes on.
    t.sync("ovik_handoff_paste", [](HandoffState& h, std::string code) { h.paste(code); }, {"code"});
    // Only sets a flag. A flow waiting in its loop sees it at the next pass, normally within about
    // 120 ms, and a flag set while nothing waits is cleared when the next flow starts.
    t.sync("browser_handoff_cancel", [](HandoffState& h) { h.cancel(); });
    t.async("ovik_link_via_browser", link_via_browser, {"siteUrl", "apiBase", "purpose"});
    t.async("qel_sign_in_browser", browser_body(qel_sign_in_browser));

    // Restore from the account and the passphrase join
    t.async("qel_restore_begin", browser_body(qel_restore_begin));
    t.async("qel_restore_unlock", restore_unlock, {"passphrase"});
    t.async("qel_restore_finish", session_body(qel_restore_finish));
    t.sync("qel_restore_cancel", qel_restore_cancel);
    t.async("sync_join_passphrase", join_passphrase, {"passphrase"});

    // Companion site session
    t.async("ovik_login", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string user, std::string password) {
        return ovik_login(site_ctx(rt, http), std::move(base), std::move(user), std::move(password));
    }, {"baseUrl", "emailOrUsername", "password"});
    t.async("ovik_refresh", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string refresh) {
        return ovik_refresh(site_ctx(rt, http), std::move(base), std::move(refresh));
    }, {"baseUrl", "refreshToken"});
    t.async("ovik_logout", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string refresh) {
        return ovik_logout(site_ctx(rt, http), std::move(base), std::move(refresh));
    }, {"baseUrl", "refreshToken"});
    t.async("ovik_fetch_me", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string token) {
        return ovik_fetch_me(site_ctx(rt, http), std::move(base), std::move(token));
    }, {"baseUrl", "token"});

    // Companion recovery copy
    t.async("ovik_list_recovery_vaults", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string token) {
        return ovik_list_recovery_vaults(site_ctx(rt, http), std::move(base), std::move(token));
    }, {"baseUrl", "token"});
    t.async("ovik_get_recovery_secret", [](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                           std::string base, std::string token, std::string vault_id) {
        return ovik_get_recovery_secret(recovery_ctx(rt, http, vault, db), std::move(base), std::move(token), std::move(vault_id));
    }, {"baseUrl", "token", "vaultId"});
    t.async("ovik_get_recovery_blob", [](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                         std::string base, std::string token, std::string vault_id) {
        return ovik_get_recovery_blob(recovery_ctx(rt, http, vault, db), std::move(base), std::move(token), std::move(vault_id));
    }, {"baseUrl", "token", "vaultId"});
    // The blob stands between token and vault id, so this order differs from that of the two get
    // commands above.
    t.async("ovik_put_recovery_blob", [](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                         std::string base, std::string token, std::string blob, std::string vault_id) {
        return ovik_put_recovery_blob(recovery_ctx(rt, http, vault, db), std::move(base), std::move(token), std::move(blob),
                                      std::move(vault_id));
    }, {"baseUrl", "token", "blob", "vaultId"});
    // The import gets no HTTP engine, base URL or token: it works on the blob text it is given and
    // the vault.
    t.async("ovik_recovery_import", [](core::Runtime& rt, vault::Vault& vault, std::string blob, std::string password) {
        return ovik_recovery_import(rt, vault, std::move(blob), std::move(password));
    }, {"blobJson", "ovikPassword"});
    t.async("ovik_delete_recovery_blob", [](core::Runtime& rt, core::HttpEngine& http, vault::Vault& vault, db::Db& db,
                                            std::string base, std::string token, std::string vault_id,
                                            std::optional<std::string> account_path, std::optional<bool> keep_copy,
                                            std::optional<bool> check_only) {
        // The two flags are passed on as optionals, so the operation can tell an omitted flag from
        // false; no default is chosen here.
        return ovik_delete_recovery_blob(recovery_ctx(rt, http, vault, db), std::move(base), std::move(token), std::move(vault_id),
                                         std::move(account_path), keep_copy, check_only);
    }, {"baseUrl", "token", "vaultId", "accountPath?", "keepCopy?", "checkOnly?"});

    // Companion card and bundle routes
    t.async("ovik_site_request", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string method,
                                    std::string path, std::optional<std::string> token, std::optional<std::string> body,
                                    std::optional<std::string> client, std::optional<bool> binary) {
        return ovik_site_request(site_ctx(rt, http), std::move(base), std::move(method), std::move(path), std::move(token),
                                 std::move(body), std::move(client), binary);
    }, {"baseUrl", "method", "path", "token?", "body?", "clientHeader?", "binary?"});
    // The picture is handed over as base64 text, not decoded here. fields is a std::map, so its
    // entries are ordered by key and not in the caller's order.
    t.async("ovik_card_upload", [](core::Runtime& rt, core::HttpEngine& http, std::string base, std::string path,
                                   std::string token, std::string file_name, std::string png_b64,
                                   std::optional<std::map<std::string, std::string>> fields, std::optional<std::string> mime) {
        return ovik_card_upload(site_ctx(rt, http), std::move(base), std::move(path), std::move(token), std::move(file_name),
                                std::move(png_b64), std::move(fields), std::move(mime));
    }, {"baseUrl", "path", "token", "fileName", "pngB64", "fields?", "mime?"});
}

}  // namespace ovik::account
