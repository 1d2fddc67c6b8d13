/*
 * Trades an invite payload for a short code and back over the relay's `/v1/invite` route, and
 * withdraws codes. Make, fetch and revoke share one path: check the input locally, ask `relay_url`
 * for the base, send through a client built for that call, then judge the status before reading
 * the body. Failures found here leave as an `Error` carrying a single word, and no state survives
 * a call.
 */
#include "multiplayer/relay/invite_codes.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json_strict.hpp"
#include "multiplayer/relay/relay_address.hpp"

namespace ovik::multiplayer {

namespace {

constexpr std::size_t kPayloadMax = 4096;

// Both bounds count bytes with the prefix included: 4096 passes, 4097 fails. Make applies this to
// what it sends, fetch to what it receives.
bool payload_ok(const std::string& p) { return p.size() >= 5 && p.size() <= kPayloadMax && p.starts_with("qel1:"); }

// The answer, or `word` when none came (or its body could not be read).
core::HttpResponse send(core::HttpClient& client, const core::ClientRequest& request, const char* word) {
    try {
        return client.send(request);
    } catch (const std::exception&) {
        throw Error(word);
    }
}

}  // namespace

// A listed word in the body outranks the status: 404 with `{"error":"used"}` gives `code_used`.
// With an unlisted word or an unreadable body, 404 gives `code_unknown` and 500 gives
// `relay_down`.
std::string invite_code_error(long status, const std::string& body) {
    static const std::pair<const char*, const char*> words[] = {
        {"used", "code_used"},   {"no_code", "code_unknown"}, {"too_big", "code_too_big"}, {"slow_down", "slow_down"},
        {"auth", "relay_auth"},  {"full", "relay_full"},      {"brake", "relay_brake"},    {"unverified", "relay_unverified"},
    };
    const auto j = core::json_read_strict_or_discarded(body);
    // `contains` must come before `[]`: on a const json, indexing a missing key is undefined
    // behaviour.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        const auto word = j["error"].get<std::string>();
        for (const auto& [relay, ours] : words)
            if (word == relay) return ours;
    }
    return status == 404 ? "code_unknown" : "relay_down";
}

std::string invite_code_make(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& token,
                             const std::string& payload, std::uint64_t expires) {
    if (!payload_ok(payload)) throw Error("code_too_big");
    const std::string base = relay_url();
    auto client = core::build_http_client(http, 10);
    core::ClientRequest req{"POST", base + "/v1/invite",
                          {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}},
                          nlohmann::json{{"payload", payload}, {"expires", expires}}.dump()};
    const auto reply = send(client, req, "relay_down");
    if (reply.status != 200) throw Error(invite_code_error(reply.status, reply.body));
    const auto j = core::json_read_strict_or_discarded(reply.body);
    // The code must pass the same check fetch and revoke apply, or it could never be redeemed or
    // withdrawn.
    if (j.is_object() && j.contains("code") && j["code"].is_string() && invite_code_valid(j["code"].get<std::string>()))
        return j["code"].get<std::string>();
    throw Error("relay_down");
}

std::string invite_code_fetch(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& code) {
    // The code goes into the URL path unescaped, so this check has to precede building the
    // request.
    if (!invite_code_valid(code)) throw Error("code_unknown");
    const std::string base = relay_url();
    auto client = core::build_http_client(http, 10);
    const auto reply = send(client, core::ClientRequest{"GET", base + "/v1/invite/" + code, {}, std::nullopt}, "code_offline");
    if (reply.status != 200) throw Error(invite_code_error(reply.status, reply.body));
    const auto j = core::json_read_strict_or_discarded(reply.body);
    // Unparseable JSON counts as a relay failure; readable JSON lacking an acceptable payload
    // falls through to `code_unknown`.
    if (j.is_discarded()) throw Error("relay_down");
    if (j.is_object() && j.contains("payload") && j["payload"].is_string() && payload_ok(j["payload"].get<std::string>()))
        return j["payload"].get<std::string>();
    throw Error("code_unknown");
}

void invite_code_revoke(core::HttpEngine& http, const RelayUrl& relay_url, const std::string& token, const std::string& code) {
    // A malformed code returns silently, so the caller can't tell this from a completed
    // revocation.
    if (!invite_code_valid(code)) return;
    const std::string base = relay_url();
    auto client = core::build_http_client(http, 10);
    const auto reply =
        send(client, core::ClientRequest{"DELETE", base + "/v1/invite/" + code, {{"Authorization", "Bearer " + token}}, std::nullopt},
             "relay_down");
    // Any 2xx counts as success here, whereas make and fetch need exactly 200 because they read a
    // result from the body.
    if (reply.status < 200 || reply.status > 299) throw Error(invite_code_error(reply.status, reply.body));
}

}  // namespace ovik::multiplayer
