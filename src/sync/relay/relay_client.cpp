/*
 * Sends one request to the relay as one HTTP exchange and returns its status, body and parsed
 * retry-after; judging the status is left to callers. The shared variant wraps the plain call in
 * the client's slow-down window, so a 429 seen by one caller holds back the others on that window.
 * The last two functions turn a reply into error text, one feeding the other.
 */
#include "sync/relay/relay_client.hpp"

#include <charconv>

#include "account/qel_token.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json_strict.hpp"
#include "multiplayer/relay/relay_address.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik::sync {

RelayClient relay_client_new(account::AccountCtx c) {
    RelayClient client;
    client.engine = &c.http;
    client.base = multiplayer::relay_url_checked();
    client.token = account::account_token_for_relay_blocking(c);
    return client;
}

RelayReply relay_call(const RelayClient& client, const RelayRequest& request) {
    auto http = core::build_http_client(*client.engine, 30);
    core::ClientRequest out;
    out.method = request.method;
    out.url = client.base + request.path;
    out.headers.reserve(request.headers.size() + 1);
    out.headers.emplace_back("Authorization", "Bearer " + client.token);
    out.headers.insert(out.headers.end(), request.headers.begin(), request.headers.end());
    // A POST gets a body even when it is empty; other methods get one only when there is something
    // to send.
    if (!request.body.empty() || request.method == "POST") out.body = request.body;
    // Pages hold at most a few records of at most a MiB each; anything far past that is not
    // the relay's answer and is not kept.
    std::string body;
    bool too_long = false;
    core::HttpResponse response;
    try {
        response = http.send(out, [&](std::string_view piece) {
            // The size is tested before the append, so exactly 64 MiB is kept and one byte more is
            // refused. The assignment sets the flag and its negation returns false to refuse the
            // piece.
            if (body.size() + piece.size() > kRelayAnswerLimit) return !(too_long = true);
            body.append(piece);
            return true;
        });
    } catch (const Error&) {
        // The flag tells a body refused here for its length from a transport failure, which passes
        // on unchanged.
        if (too_long) throw Error("a damaged relay answer");
        throw;
    }
    RelayReply reply;
    reply.status = response.status;
    if (auto v = response.header("retry-after")) reply.retry_after = relay_retry_after(*v);
    reply.body = std::move(body);
    return reply;
}

RelayReply relay_call_shared(const RelayClient& client, const RelayRequest& request) {
    if (client.window->active()) throw RelayRefused(RelayRefusal::SlowDown);
    auto reply = relay_call(client, request);
    if (reply.status == 429) {
        client.window->open(reply.retry_after);
        throw RelayRefused(RelayRefusal::SlowDown);
    }
    return reply;
}

std::optional<std::uint64_t> relay_retry_after(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    // from_chars takes no '+', so one is dropped: "+30" gives 30, while "++30" and "-5" give none.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The digits must reach the end of the text: "12 s" stops after the 2 and gives none, as does
    // 18446744073709551616, one past the 64-bit range.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

std::string sync_relay_error_body(const RelayReply& reply) {
    const auto doc = core::json_read_strict_or_discarded(reply.body);
    if (!doc.is_object()) return {};
    const auto it = doc.find("error");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string relay_status_error(const RelayReply& reply) {
    return "the relay answered " + std::to_string(reply.status) + " (" + sync_relay_error_body(reply) + ")";
}

}  // namespace ovik::sync
