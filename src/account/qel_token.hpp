#pragma once
// The access token: answered from the stored record while it is good, renewed through the
// refresh route under the refresh gate when it nears its expiry or was named stale, the
// session ended when the service refuses the renewal, and retried in the background after a
// passing failure. Only the back end ever holds the refresh token.
#include <optional>
#include <string>

#include "account/account_ctx.hpp"
#include "core/error.hpp"

namespace ovik::account {

// No session to act as: none is stored ("not_signed_in"), or the service ended it
// ("session_ended").
class NoSession : public Error {
protected:
    explicit NoSession(const char* word) : Error(word) {}
};
class NotSignedIn : public NoSession {
public:
    NotSignedIn() : NoSession("not_signed_in") {}
};
class SessionEnded : public NoSession {
public:
    SessionEnded() : NoSession("session_ended") {}
};

inline constexpr std::int64_t kRefreshBackoffMs = 60'000;
inline constexpr unsigned kBackgroundTries = 3;

// lifetime / 4, kept within 5,000 and 120,000 ms.
std::int64_t renewal_margin(std::int64_t lifetime_ms);

// The caller holds the refresh gate. Throws NotSignedIn, SessionEnded, "unreachable" or a
// settings-store text.
core::Task<std::string> fresh_access_token(AccountCtx c, std::optional<std::string> stale);
// Takes the gate around fresh_access_token.
core::Task<std::string> account_token_for_relay(AccountCtx c);
// The same for a thread that is not one of the runtime's: blocks until it is answered.
std::string account_token_for_relay_blocking(AccountCtx c);

core::Task<std::string> qel_access_token(AccountCtx c, std::optional<std::string> stale);
core::Task<OrderedJson> qel_check_again(AccountCtx c);
core::Task<void> qel_sign_out(AccountCtx c);
core::Task<OrderedJson> qel_account_info(AccountCtx c);

// Starts the background refresh unless one runs.
void session_refresh_spawn(const AccountCtx& c, Stored record, std::string store_refresh, std::int64_t failed_at);

}  // namespace ovik::account
