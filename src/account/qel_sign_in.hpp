#pragma once
// Sign-up, sign-in by password or with a companion-site token, and the service's mails. A
// sign-in becomes the one stored session; the page gets its QelInfo, never a token. Failures
// are the short words of the account service client.
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_ctx.hpp"
#include "core/error.hpp"

namespace ovik::account {

struct Profile {
    Json account;               // an object
    std::optional<Json> tier;   // absent leaves a session's tier alone; null replaces it
};

// The service's answer to GET /api/auth/me was not a success: "HTTP {status}".
class ProfileRefused : public Error {
public:
    explicit ProfileRefused(std::uint16_t status) : Error("HTTP " + std::to_string(status)), status_(status) {}
    std::uint16_t status() const { return status_; }

private:
    std::uint16_t status_;
};

// GET /api/auth/me. Throws ProfileRefused, "no account", the parser's or the client's text.
core::Task<Profile> account_me_fetch(AccountCtx c, std::string access);
// POST /api/auth/ovik. Throws "exchange_failed", "ovik_expired" or "not_linked".
core::Task<Tokens> account_ovik_sign_in(AccountCtx c, std::string ovik_token, bool existing_only);
// POST /api/auth/verify/resend. Throws "unreachable", "email_busy" or "rate_limited".
core::Task<void> account_mail_resend(AccountCtx c, std::string address);
// POST /api/auth/logout with the session's tokens; every outcome is ignored.
core::Task<void> account_logout_quiet(AccountCtx c, std::string access, std::string refresh);

bool is_email_busy(long status, std::string_view body);
std::string resend_address(const Json& account);
// Folds a profile into a record: the account, and the tier when the profile has one.
void profile_apply(Stored& record, const Profile& profile);

core::Task<void> qel_sign_up(AccountCtx c, std::string email, std::string password, std::optional<std::string> display_name);
core::Task<void> qel_resend_signup(AccountCtx c, std::string email);
core::Task<OrderedJson> qel_sign_in_password(AccountCtx c, std::string email, std::string password);
core::Task<OrderedJson> qel_sign_in_ovik(AccountCtx c, std::string ovik_token, std::optional<bool> existing_only);
core::Task<OrderedJson> qel_resend_verification(AccountCtx c, std::optional<std::string> ovik_token);

// Saves `fresh` as the session, then signs out `previous` when it was live: a failed save
// leaves the previous session in force instead of a dead one stored. Holds no gate itself.
core::Task<void> session_replace(AccountCtx c, std::optional<Stored> previous, Stored fresh);

}  // namespace ovik::account
