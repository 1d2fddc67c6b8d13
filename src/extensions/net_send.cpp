/*
 * Sends a reviewed request plan as a single HTTP exchange and returns an Outcome holding either
 * the reply or an error code, with a log entry in both cases. The plan becomes a transfer spec
 * tied to its own addresses, then the head is awaited, the peer compared with the plan, and the
 * body gathered piece by piece under a size limit. Each early exit goes through the same helper,
 * so the code in the log and the one returned agree.
 */
#include "extensions/net_send.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <curl/curl.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "models/address_category.hpp"

namespace ovik::extensions {
namespace {

// The length is tested before the cast so that a short sockaddr is not read past its end. Families
// other than IPv4 and IPv6 give nothing, which admit_peer treats as a refusal.
std::optional<models::IpAddr> addr_of(const sockaddr* sa, socklen_t len) {
    models::IpAddr ip;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

std::string failure_code(const core::HttpExchange& ex) {
    // Tested first so that a timeout keeps its own code whatever curl reports. Name, connection
    // and the listed TLS failures share "net_connect"; others, such as a receive error, become
    // "net_failed".
    if (ex.timed_out()) return "net_timeout";
    switch (ex.failure_code()) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return "net_connect";
        default:
            return "net_failed";
    }
}

core::HttpSpec spec_of(const RequestPlan& plan, const SendPolicy& policy) {
    core::HttpSpec s;
    s.method = plan.method;
    s.url = plan.url;
    // Host and content length are left to libcurl, which derives them from the URL and body. The
    // names are compared in lower case only.
    for (const auto& h : plan.headers)
        if (h.name != "host" && h.name != "content-length") s.headers.emplace_back(h.name, h.value);
    s.body = plan.body;
    s.connect_timeout = policy.connect_timeout;
    s.total_timeout = policy.total_timeout;
    // Through a proxy the peer would be the proxy's address, not one from the plan; a reused
    // connection could have been opened for another request.
    s.no_proxy = true;
    s.fresh_connection = true;
    s.http1_only = true;
    s.ca_pem = policy.ca_pem;

    // Builds curl's resolve entry: host h on port 443 with IPv4 address A and IPv6 address B gives
    // "h:443:A,[B]". An address that does not parse is left out of both lists, and with none left
    // admit_peer refuses every peer.
    std::vector<models::IpAddr> allowed;
    std::string line;
    for (const auto& a : plan.addrs) {
        const auto ip = models::IpAddr::parse(a);
        if (!ip) continue;
        allowed.push_back(*ip);
        line += (line.empty() ? "" : ",") + (ip->v6 ? "[" + a + "]" : a);
    }
    // An address host is not looked up; a name resolves only to the reviewed addresses.
    if (plan.host.front() != '[' && !models::IpAddr::parse(plan.host) && !line.empty())
        s.pinned.push_back(plan.host + ":" + std::to_string(plan.port) + ":" + line);
    // The list is captured by value because the spec outlives this function.
    s.admit_peer = [allowed](const sockaddr* sa, socklen_t len) {
        const auto ip = addr_of(sa, len);
        return ip && std::find(allowed.begin(), allowed.end(), *ip) != allowed.end();
    };
    return s;
}

Outcome failed(NetLogEntry log, std::string code) {
    log.error = code;
    Outcome o;
    o.error = std::move(code);
    o.log = std::move(log);
    return o;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http and net (a managed state) outlive the runtime's tasks
core::Task<Outcome> net_request_perform(core::HttpEngine& http, const NetState& net, RequestPlan plan,
                                        std::string decision) {
    NetLogEntry log = net_log_from_plan(net.now_ms(), plan, std::move(decision));
    // Plain http passes only for a local service. The prefix test is case-sensitive and fails
    // before a connection is opened.
    const bool scheme_ok = plan.url.starts_with("https://") || (plan.local_service && plan.url.starts_with("http://"));
    if (!scheme_ok) co_return failed(std::move(log), "net_failed");

    core::HttpExchange ex(http, spec_of(plan, net.send_policy()), http.runtime().stop_token());
    if (co_await ex.head() != core::HttpExchange::Step::Ready) co_return failed(std::move(log), failure_code(ex));

    const std::string peer = ex.peer_ip();
    if (!peer.empty()) {
        const auto ip = models::IpAddr::parse(peer);
        // Compares parsed addresses, so two spellings of one IPv6 address match. Testing `ip`
        // first matters: an unparsable peer would otherwise equal an unparsable plan entry.
        const bool listed = ip && std::any_of(plan.addrs.begin(), plan.addrs.end(), [&](const std::string& a) {
                                return models::IpAddr::parse(a) == ip;
                            });
        if (!listed) {
            ex.abort();
            co_return failed(std::move(log), "net_failed");
        }
    }
    // Refuses an oversized reply before reading its body; exactly NET_REPLY_MAX still passes.
    if (const auto length = ex.content_length(); length && *length > NET_REPLY_MAX) {
        ex.abort();
        co_return failed(std::move(log), "net_response_too_large");
    }
    NetReply reply;
    reply.status = ex.status();
    for (const auto& [name, value] : ex.headers()) reply.headers.emplace_back(core::ascii_lower(name), core::utf8_lossy(value));

    std::string body, piece;
    while (true) {
        const auto step = co_await ex.next_piece(piece);
        if (step == core::HttpExchange::Step::End) break;
        if (step != core::HttpExchange::Step::Piece) co_return failed(std::move(log), failure_code(ex));
        // Needed even after the length check, since a reply may declare no length. Testing before
        // the append keeps `body` within the limit.
        if (body.size() + piece.size() > NET_REPLY_MAX) {
            ex.abort();
            co_return failed(std::move(log), "net_response_too_large");
        }
        body += piece;
    }
    log.ip = peer.empty() ? std::nullopt : std::optional(peer);
    log.status = reply.status;
    // Counts the bytes received, before the lossy conversion: one invalid byte becomes a
    // three-byte U+FFFD, so the text can be longer.
    log.response_bytes = body.size();
    reply.body = core::utf8_lossy(body);
    Outcome o;
    o.response = std::move(reply);
    o.log = std::move(log);
    co_return o;
}

}  // namespace ovik::extensions
