/*
 * Sends the page's request to the account service and packs the answer as one JSON text. The path
 * is checked first, so a refused route costs no network call. With `auth` the session's token is
 * used, and a 401 leads to at most one resend; without it the caller's own bearer, if any, goes
 * out and the session is left alone.
 */
#include "account/qel_api.hpp"

#include "account/account_http.hpp"
#include "account/qel_token.hpp"
#include "core/error.hpp"

namespace ovik::account {

bool qel_api_path_allowed(std::string_view path) {
    if (!path.starts_with("/api/")) return false;
    // Under "/api/auth" only the device and link routes pass. The last test has no closing slash,
    // so "/api/authors" is refused too.
    const bool listed = path == "/api/auth/devices" || path == "/api/auth/ovik/link" || path == "/api/auth/ovik/linked" ||
                        path.starts_with("/api/auth/devices/") || !path.starts_with("/api/auth");
    if (!listed) return false;
    // "/api/x/../auth/login" would pass the prefix tests above yet lead to an unlisted route.
    return path.find("..") == std::string_view::npos && path.find("://") == std::string_view::npos &&
           path.find('\\') == std::string_view::npos;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte left out. For "aé" (3 bytes) and a limit of 2 it is the second
    // byte of "é", so `end` goes back to 1 and "a" remains.
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the character that straddles the cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

core::Task<std::string> qel_api(AccountCtx c, std::string method, std::string path, std::optional<std::string> body,
                                bool auth, std::optional<std::string> bearer) {
    if (!qel_api_path_allowed(path)) throw Error("Not a Qel Vevu API route.");
    AccountAnswer answer;
    if (!auth) {
        if (bearer && bearer->empty()) bearer.reset();
        auto r = account_request_build(c.service.api_base, method, path, body, bearer);
        auto send = account_send(c.http, std::move(r));
        answer = co_await std::move(send);
    } else {
        std::string token;
        {
            // Held only while the token is fetched, so a slow request holds up no refresh.
            auto hold = co_await c.session.gate.acquire();
            auto fresh = fresh_access_token(c, std::nullopt);
            token = co_await std::move(fresh);
        }
        auto r = account_request_build(c.service.api_base, method, path, body, token);
        auto send = account_send(c.http, std::move(r));
        answer = co_await std::move(send);
        if (answer.status == 401) {
            std::string renewed;
            {
                auto hold = co_await c.session.gate.acquire();
                auto fresh = fresh_access_token(c, token);
                renewed = co_await std::move(fresh);
            }
            // The same token would only be refused again, so then the first 401 is handed back.
            if (renewed != token) {
                auto again = account_request_build(c.service.api_base, method, path, body, renewed);
                auto resend = account_send(c.http, std::move(again));
                answer = co_await std::move(resend);
            }
        }
    }
    Json out;
    // A character split by the cut would make `dump` throw.
    out["body"] = std::string(cut_at_char_boundary(answer.body, kProxyBodyLimit));
    out["retryAfter"] = answer.retry_after ? Json(*answer.retry_after) : Json(nullptr);
    out["status"] = answer.status;
    co_return out.dump();
}

}  // namespace ovik::account
