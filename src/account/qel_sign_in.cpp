#include "account/qel_sign_in.hpp"

#include "account/account_http.hpp"
#include "account/qel_token.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::account {
namespace {

std::string trimmed(const std::string& s) { return std::string(core::trim_unicode_space(s)); }

bool ok(std::uint16_t status) { return status >= 200 && status <= 299; }

// Sends, turning a failure to get an answer into `word`.
core::Task<std::optional<AccountAnswer>> send_or_none(AccountCtx c, core::FetchRequest r) {
    try {
        auto send = account_send(c.http, std::move(r));
        co_return co_await std::move(send);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

template <class F>
auto on_pool(AccountCtx& c, F f) {
    return c.rt.run_blocking(std::move(f));
}

}  // namespace

bool is_email_busy(long status, std::string_view body) { return status == 503 && answer_code(body) == "email_busy"; }

std::string resend_address(const Json& account) {
    if (!account.is_object()) return {};
    if (auto e = account.find("email"); e != account.end() && e->is_string()) {
        std::string t = trimmed(e->get<std::string>());
        if (!t.empty()) return t;
    }
    if (auto p = account.find("pendingEmail"); p != account.end() && p->is_string()) return trimmed(p->get<std::string>());
    return {};
}

void profile_apply(Stored& record, const Profile& profile) {
    record.account = profile.account;
    if (profile.tier) record.tier = *profile.tier;
}

core::Task<Profile> account_me_fetch(AccountCtx c, std::string access) {
    auto r = account_request_build(c.service.api_base, "GET", "/api/auth/me", std::nullopt, access);
    auto send = account_send(c.http, std::move(r));
    AccountAnswer a = co_await std::move(send);
    if (!ok(a.status)) throw ProfileRefused(a.status);
    const Json doc = core::json_read_strict(a.body);
    if (!doc.is_object()) throw Error("no account");
    auto acc = doc.find("account");
    if (acc == doc.end() || !acc->is_object()) throw Error("no account");
    Profile p;
    p.account = *acc;
    if (auto linked = doc.find("ovikLinked"); linked != doc.end()) p.account["ovikLinked"] = *linked;
    if (auto tier = doc.find("tier"); tier != doc.end()) p.tier = *tier;
    co_return p;
}

core::Task<Tokens> account_ovik_sign_in(AccountCtx c, std::string ovik_token, bool existing_only) {
    auto r = account_post(c.service.api_base, "/api/auth/ovik", existing_only ? R"({"existingOnly":true})" : "{}",
                          ovik_token);
    auto send = send_or_none(c, std::move(r));
    auto a = co_await std::move(send);
    if (!a) throw Error("exchange_failed");
    if (ok(a->status)) {
        auto t = tokens_read(a->body);
        if (!t) throw Error("exchange_failed");
        co_return std::move(*t);
    }
    if (a->status == 401 || a->status == 403) throw Error("ovik_expired");
    if (a->status == 404 && existing_only) throw Error("not_linked");
    throw Error("exchange_failed");
}

core::Task<void> account_mail_resend(AccountCtx c, std::string address) {
    auto r = account_post(c.service.api_base, "/api/auth/verify/resend", Json{{"email", address}}.dump());
    auto send = send_or_none(c, std::move(r));
    auto a = co_await std::move(send);
    if (!a) throw Error("unreachable");
    if (is_email_busy(a->status, a->body)) throw Error("email_busy");
    if (ok(a->status)) co_return;
    throw Error(a->status == 429 ? "rate_limited" : "unreachable");
}

core::Task<void> account_logout_quiet(AccountCtx c, std::string access, std::string refresh) {
    auto r = account_post(c.service.api_base, "/api/auth/logout", Json{{"refreshToken", refresh}}.dump(), access);
    auto send = send_or_none(c, std::move(r));
    co_await std::move(send);
}

core::Task<void> session_replace(AccountCtx c, std::optional<Stored> previous, Stored fresh) {
    co_await on_pool(c, [&c, &fresh] { session_save(c.vault, c.db, fresh); });
    if (previous && !previous->ended && !previous->refresh.empty()) {
        auto out = account_logout_quiet(c, previous->access, previous->refresh);
        co_await std::move(out);
    }
}

core::Task<void> qel_sign_up(AccountCtx c, std::string email, std::string password, std::optional<std::string> display_name) {
    Json body{{"email", trimmed(email)}, {"password", password}, {"displayName", display_name ? trimmed(*display_name) : ""}};
    auto r = account_post(c.service.api_base, "/api/auth/signup", body.dump());
    auto send = send_or_none(c, std::move(r));
    auto a = co_await std::move(send);
    if (!a) throw Error("unreachable");
    if (!ok(a->status)) throw Error(auth_refusal(a->status, a->body));
}

core::Task<void> qel_resend_signup(AccountCtx c, std::string email) {
    auto resend = account_mail_resend(c, trimmed(email));
    co_await std::move(resend);
}

core::Task<OrderedJson> qel_sign_in_password(AccountCtx c, std::string email, std::string password) {
    const std::int64_t now = c.now_ms();
    auto r = account_post(c.service.api_base, "/api/auth/login", Json{{"email", trimmed(email)}, {"password", password}}.dump());
    auto send = send_or_none(c, std::move(r));
    auto a = co_await std::move(send);
    if (!a) throw Error("unreachable");
    if (!ok(a->status)) throw Error(auth_refusal(a->status, a->body));
    auto tokens = tokens_read(a->body);
    if (!tokens) throw Error("unreachable");
    Stored fresh = session_from_tokens(tokens->account, nullptr, tokens->access_token, tokens->refresh_token,
                                       tokens->expires_in, "password", now);
    try {
        auto me = account_me_fetch(c, fresh.access);
        profile_apply(fresh, co_await std::move(me));
    } catch (const std::exception&) {
        // The session stands on the token answer's account.
    }
    auto hold = co_await c.session.gate.acquire();
    auto current = co_await on_pool(c, [&c] { return session_sync(c.vault, c.db, c.session); });
    std::optional<Stored> previous;
    if (current) previous = std::move(current->first);
    auto replace = session_replace(c, previous, fresh);
    co_await std::move(replace);
    co_return session_view(fresh);
}

core::Task<OrderedJson> qel_sign_in_ovik(AccountCtx c, std::string ovik_token, std::optional<bool> existing_only) {
    auto hold = co_await c.session.gate.acquire();
    auto current = co_await on_pool(c, [&c] { return session_sync(c.vault, c.db, c.session); });
    if (current && !current->first.ended) co_return session_view(current->first);
    auto exchange = account_ovik_sign_in(c, ovik_token, existing_only.value_or(false));
    Tokens tokens = co_await std::move(exchange);
    Stored fresh = session_from_tokens(tokens.account, nullptr, tokens.access_token, tokens.refresh_token,
                                       tokens.expires_in, "ovik", c.now_ms());
    co_await on_pool(c, [&c, &fresh] { session_save(c.vault, c.db, fresh); });
    std::optional<Profile> profile;
    try {
        auto me = account_me_fetch(c, fresh.access);
        profile = co_await std::move(me);
    } catch (const std::exception&) {
        // No profile yet: the sign-in stands and the profile is asked for later.
    }
    if (profile) {
        profile_apply(fresh, *profile);
        co_await on_pool(c, [&c, &fresh] { session_save(c.vault, c.db, fresh); });
    }
    co_return session_view(fresh);
}

core::Task<OrderedJson> qel_resend_verification(AccountCtx c, std::optional<std::string> ovik_token) {
    auto hold = co_await c.session.gate.acquire();
    auto current = co_await on_pool(c, [&c] { return session_sync(c.vault, c.db, c.session); });
    if (!current) throw NotSignedIn();
    Stored record = std::move(current->first);
    if (record.via == "ovik" && ovik_token && !ovik_token->empty()) {
        auto r = account_post(c.service.api_base, "/api/auth/ovik/email", "{}", *ovik_token);
        auto send = send_or_none(c, std::move(r));
        auto a = co_await std::move(send);
        if (!a) throw Error("unreachable");
        if (is_email_busy(a->status, a->body)) throw Error("email_busy");
        if (!ok(a->status)) {
            if (a->status == 401 || a->status == 403) throw Error("ovik_expired");
            if (a->status == 404) throw Error("not_linked");
            if (a->status == 429) throw Error("rate_limited");
            throw Error("unreachable");
        }
        Json doc = core::json_read_strict_or_discarded(a->body);
        if (doc.is_discarded()) throw Error("unreachable");
        if (record.account.is_object() && doc.is_object()) {
            for (const char* key : {"pendingEmail", "emailVerified"})
                if (auto it = doc.find(key); it != doc.end()) record.account[key] = *it;
        }
        co_await on_pool(c, [&c, &record] { session_save(c.vault, c.db, record); });
    } else {
        const std::string address = resend_address(record.account);
        if (address.empty()) throw Error("no_email");
        auto resend = account_mail_resend(c, address);
        co_await std::move(resend);
    }
    co_return session_view(record);
}

}  // namespace ovik::account
