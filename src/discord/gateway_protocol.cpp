/*
 * Builds the gateway's outgoing frames and interprets its addresses, HELLO and close codes, in
 * functions that keep no state. The gateway task runs its base address through `gateway_url` and
 * `parse_gateway_address`, takes the heartbeat period from `hello_interval`, and on a close asks
 * `close_action` whether to give up, identify again or resume. Unusable addresses and HELLO frames
 * yield an empty optional.
 */
#include "discord/gateway_protocol.hpp"

#include "core/endpoints.hpp"
#include "discord/status_updates.hpp"

namespace ovik::discord {

// nlohmann::json keeps object members in key order, which is the order these frames use.
std::string gateway_identify_payload(std::string_view token) {
    nlohmann::json j;
    j["op"] = 2;
    j["d"] = {{"token", std::string(token)},
              {"intents", kGatewayIntents},
              {"properties", {{"os", kGatewayOs}, {"browser", "qel-chat"}, {"device", "qel-chat"}}}};
    return j.dump();
}

std::string gateway_resume_payload(std::string_view token, std::string_view session_id,
                                   std::optional<std::uint64_t> seq) {
    nlohmann::json j;
    j["op"] = 6;
    // Without a sequence number the field is still sent, as null.
    j["d"] = {{"token", std::string(token)},
              {"session_id", std::string(session_id)},
              {"seq", seq ? nlohmann::json(*seq) : nlohmann::json(nullptr)}};
    return j.dump();
}

std::string gateway_heartbeat_payload(std::optional<std::uint64_t> seq) {
    nlohmann::json j;
    j["op"] = 1;
    // Sequence 42 gives {"d":42,"op":1}, no sequence gives {"d":null,"op":1}.
    j["d"] = seq ? nlohmann::json(*seq) : nlohmann::json(nullptr);
    return j.dump();
}

std::string gateway_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // The slash is put back once: a base ending in "host//" ends in "host/?v=10&encoding=json".
    return std::string(base) + "/?v=10&encoding=json";
}

bool resume_url_allowed(std::string_view url, std::string_view default_url) {
    // A wss address may name any host as long as it parses; the default gateway matters only for
    // ws.
    if (url.starts_with("wss://")) return parse_gateway_address(url).has_value();
    return url.starts_with("ws://") && default_url.starts_with("ws://") &&
           core::url_secure_or_loopback(url, "wss", "ws") && core::url_secure_or_loopback(default_url, "wss", "ws");
}

std::optional<GatewayAddress> parse_gateway_address(std::string_view url) {
    GatewayAddress a;
    if (url.starts_with("wss://")) {
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
        a.tls = false;
    } else {
        return std::nullopt;
    }
    const auto end = url.find_first_of("/?");
    // Without a '/' or '?' `end` is npos, and the whole rest is the authority.
    std::string_view authority = url.substr(0, end);
    a.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
    // A query straight after the host needs a path before it: "?v=10" becomes "/?v=10".
    if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" `close` is 4, the host becomes "::1" and the rest is ":8080".
        a.host = std::string(authority.substr(1, close - 1));
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (a.host.empty()) return std::nullopt;
    // A bare trailing colon, as in "host:", ends up here too.
    if (port.empty()) {
        a.port = a.tls ? "443" : "80";
    } else {
        // Five digits at most keep `n` at 99999 or less, so it cannot overflow before the range
        // test.
        if (port.size() > 5) return std::nullopt;
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
        a.port = std::string(port);
    }
    return a;
}

std::optional<std::uint64_t> hello_interval(const nlohmann::json& frame) {
    if (!frame.is_object()) return std::nullopt;
    const auto op = frame.find("op");
    // An empty optional also differs from 10, so an op that is no unsigned number ends here as
    // well.
    if (op == frame.end() || json_u64(*op) != 10u) return std::nullopt;
    const auto d = frame.find("d");
    if (d == frame.end() || !d->is_object()) return std::nullopt;
    const auto interval = d->find("heartbeat_interval");
    if (interval == d->end()) return std::nullopt;
    const auto ms = json_u64(*interval).value_or(0);
    // A timer's period must be positive: an interval of 0 is no HELLO.
    if (ms == 0) return std::nullopt;
    return ms;
}

// Fatal ends the task with the reason as its error text. The other two lead to a new connection:
// after DropSession it identifies again, after Keep it resumes if there is a session.
CloseAction close_action(int code) {
    switch (code) {
        case 4004:
            return {CloseKind::Fatal, "Discord did not accept the bot token. Copy it again from the developer portal."};
        case 4010:
        case 4011:
        case 4012:
        case 4013:
            return {CloseKind::Fatal, "Discord refused the connection settings. Update Qel Vevu and try again."};
        case 4014:
            return {CloseKind::Fatal,
                    "Turn on the Message Content intent for the bot in the Discord developer portal, then connect "
                    "again."};
        case 4007:
        case 4009:
            return {CloseKind::DropSession, ""};
        // Codes not listed, 1000 among them, keep the session.
        default:
            return {CloseKind::Keep, ""};
    }
}

}  // namespace ovik::discord
