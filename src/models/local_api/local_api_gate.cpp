/*
 * Judges a request by its head alone and builds the JSON answers. local_api_gate and
 * local_api_report_checks return a finished refusal, or nothing to let the request go on, and the
 * order of their tests decides which refusal a caller sees. The answers are put together in
 * api_reply, which gives them their length and caching headers.
 */
#include "models/local_api/local_api_gate.hpp"

#include <limits>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace ovik::models {

namespace {

// A header value as text when every byte is a tab or printable ASCII; otherwise it counts as empty.
std::string_view printable(const core::HttpRequest& head, std::string_view name) {
    // Callers can't tell a missing header from an unprintable one. The returned view points into
    // `head` and must not outlive it.
    const std::string* found = head.find_header(name);
    if (found == nullptr) return {};
    const std::string_view v = *found;
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return v;
}

// Differences are gathered over all bytes instead of stopping at the first, so the time taken
// doesn't show how much of a token matched. Only a wrong length returns early.
bool equal_over_whole_length(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// JSON with its length, then Cache-Control.
core::HttpReply api_reply(unsigned status, std::string body) {
    core::HttpReply res;
    res.status = status;
    // Measured before the body is moved away below.
    const std::string length = std::to_string(body.size());
    res.headers = {{"Content-Type", "application/json"}, {"Content-Length", length}, {"Cache-Control", "no-store"}};
    res.body = std::move(body);
    return res;
}

// One optional "+", then decimal digits only, without overflow.
std::optional<std::uint64_t> declared_length(std::string_view v) {
    // "+12" reads as 12, while "+" alone and "++1" give nothing.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Arranged so that the test itself can't overflow: with n at 1844674407370955161, a next
        // digit of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

core::HttpReply local_api_error(unsigned status, std::string_view error, std::string_view message) {
    return api_reply(status, nlohmann::json{{"error", error}, {"message", message}, {"ok", false}}.dump());
}

std::optional<core::HttpReply> local_api_gate(const core::HttpRequest& head, const LocalApiServerState& state) {
    // Presence alone refuses, whatever the value, so a browser page that sends Origin is turned
    // away even with the right token.
    if (head.find_header("origin") != nullptr)
        return local_api_error(403, "origin", "Requests from web pages are not accepted.");

    const std::string port = std::to_string(state.port);
    const std::string_view host = printable(head, "host");
    // The port must be written out and the match is exact: for port 47823, "localhost:47823"
    // passes and "localhost" does not. Another name that resolves to this machine is refused.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
        return local_api_error(403, "host", "Call this API at 127.0.0.1.");

    std::string_view presented;
    // The scheme is matched with this exact case and one space, 7 characters; anything else leaves
    // the presented token empty.
    if (const auto auth = printable(head, "authorization"); auth.starts_with("Bearer "))
        presented = core::trim_unicode_space(auth.substr(7));
    const std::string& token = *state.token;
    // Without the empty test, a request with no token would equal an empty configured one.
    if (token.empty() || !equal_over_whole_length(presented, token))
        return local_api_error(401, "token", "Missing or wrong access token.");

    // Asked last and afresh for each request, so only a caller with the right token learns that
    // the vault is locked.
    if (!state.is_unlocked())
        return local_api_error(423, "locked", "Qel Vevu is locked. Unlock it and try again.");
    return std::nullopt;
}

std::optional<core::HttpReply> local_api_report_checks(const core::HttpRequest& head, std::size_t body_limit) {
    const std::string type = core::ascii_lower(printable(head, "content-type"));
    // A prefix match lets parameters through, such as "application/json; charset=utf-8" or a
    // multipart boundary.
    if (!type.starts_with("application/json") && !type.starts_with("multipart/form-data"))
        return local_api_error(415, "content_type", "Send JSON or multipart/form-data.");
    // A length equal to the limit passes, and so does a missing or unreadable one; the listener
    // also gives the server this limit for the body itself.
    if (const auto n = declared_length(printable(head, "content-length")); n && *n > body_limit)
        return local_api_too_large();
    return std::nullopt;
}

core::HttpReply local_api_status_response() {
    nlohmann::ordered_json status;
    status["apiVersion"] = 1;
    status["app"] = "Qel Vevu";
    status["ok"] = true;
    status["version"] = core::app_version();
    return api_reply(200, status.dump());
}

core::HttpReply local_api_not_found() { return local_api_error(404, "not_found", "No such endpoint."); }

core::HttpReply local_api_wrong_method(const core::HttpRequest& head) {
    auto res = local_api_error(405, "method_not_allowed", "This endpoint does not take that method.");
    res.headers.emplace_back("Allow", head.path == "/v1/status" ? "GET" : "POST");
    return res;
}

core::HttpReply local_api_too_large() { return local_api_error(413, "too_large", "The request is too large."); }

core::HttpReply local_api_no_answer() {
    return local_api_error(503, "no_answer", "Qel Vevu did not answer. Make sure its window is open and try again.");
}

core::HttpReply local_api_answer(unsigned status, std::string body) {
    // Only the status is replaced: 42 goes out as 500 with the page's body intact.
    return api_reply(status >= 100 && status <= 999 ? status : 500, std::move(body));
}

}  // namespace ovik::models
