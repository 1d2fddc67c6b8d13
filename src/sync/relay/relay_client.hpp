#pragma once
// The relay service's HTTP face for sync: one call is one exchange on the HTTP engine's
// blocking client, for a signed-in account (bearer token), made from a blocking body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_ctx.hpp"
#include "core/http_engine.hpp"
#include "sync/relay/relay_slow_down.hpp"

namespace ovik::sync {

// The most of one answer's body that is read.
inline constexpr std::size_t kRelayAnswerLimit = std::size_t{64} << 20;

struct RelayClient {
    core::HttpEngine* engine = nullptr;
    std::string base;   // the relay's HTTP origin, no trailing slash
    std::string token;  // the account's access token of the moment the client was made
    RelaySlowDown* window = &relay_process_window();  // the process-wide slow-down window
};

struct RelayRequest {
    std::string method = "GET";
    std::string path;  // from "/", appended to the base as it stands
    core::HttpHeaders headers;
    std::string body;
};

struct RelayReply {
    long status = 0;
    std::optional<std::uint64_t> retry_after;  // whole seconds
    std::string body;
};

// Signs in for the relay: the token step's error words pass unchanged ("not_signed_in",
// "session_ended" mean nobody is signed in). Blocking; never on an I/O thread.
RelayClient relay_client_new(account::AccountCtx c);

// One exchange with a 30-second limit. A transport failure throws its error chain text.
RelayReply relay_call(const RelayClient& client, const RelayRequest& request);

// relay_call under the process-wide window only (the lobby's calls): "relay_slow_down" while it
// is open or when the relay answers 429, which opens it.
RelayReply relay_call_shared(const RelayClient& client, const RelayRequest& request);
// Whether the process-wide window is open now.
inline bool relay_slow_active(const RelayClient& client) { return client.window->active(); }

// `retry-after` as whole seconds: visible ASCII (tab allowed), trimmed, an optional '+' and
// decimal digits that fit 64 bits; anything else (a date) is none.
std::optional<std::uint64_t> relay_retry_after(std::string_view value);

// The reply's JSON `error` text, or "" when it has none.
std::string sync_relay_error_body(const RelayReply& reply);
// "the relay answered {status} ({error})" for a status the operation does not take.
std::string relay_status_error(const RelayReply& reply);

inline bool relay_2xx(long status) { return status >= 200 && status < 300; }

}  // namespace ovik::sync
