/*
 * Builds requests to the account service, sends them and boils the answers down to a status, a
 * body text, a wait in seconds or one refusal word. A request from account_request_build or
 * account_post goes to account_send, whose status and body can then be given to auth_refusal. Only
 * a missing answer or an unsupported method throws here; unreadable header values and bodies
 * become empty results.
 */
#include "account/account_http.hpp"

#include <limits>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::account {

core::FetchRequest account_request_build(const std::string& base, const std::string& method, const std::string& path,
                                         std::optional<std::string> body, std::optional<std::string> bearer) {
    // The comparison is case-sensitive, so "get" is refused.
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
        throw Error("Unsupported request method.");
    core::FetchRequest r;
    r.method = method;
    // Joined as they are, so the slash between them must come from `base` or `path`.
    r.url = base + path;
    if (bearer) r.headers.emplace_back("authorization", "Bearer " + *bearer);
    // An empty string still counts as a body and gets the content type; only nullopt means none.
    if (body) {
        r.headers.emplace_back("content-type", "application/json");
        r.body = std::move(body);
    }
    return r;
}

core::FetchRequest account_post(const std::string& base, const std::string& path, std::string body,
                                std::optional<std::string> bearer) {
    return account_request_build(base, "POST", path, std::move(body), std::move(bearer));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<AccountAnswer> account_send(core::HttpEngine& http, core::FetchRequest request) {
    auto fetch = core::http_fetch(http, std::move(request), std::chrono::seconds(kAccountTimeoutSecs));
    core::FetchOutcome out = co_await std::move(fetch);
    // A 4xx or 5xx status passes this line and is returned to the caller.
    if (!out.answered) throw Error(out.error_chain);
    AccountAnswer a;
    a.status = static_cast<std::uint16_t>(out.status);
    if (auto ra = out.header("retry-after")) a.retry_after = retry_after_parse(*ra);
    // If reading the body failed, the status and the wait are still returned, with an empty body.
    if (!out.body_error) a.body = core::utf8_lossy(out.body);
    co_return a;
}

std::optional<std::uint64_t> retry_after_parse(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    // One plus is dropped: "+30" gives 30, while "++30" fails at the digit test and "+" alone is
    // empty.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // 18446744073709551615 still fits; with a last digit of 6 the addition overflows and the
        // value is refused rather than wrapped.
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) || __builtin_add_overflow(n, std::uint64_t(c - '0'), &n))
            return std::nullopt;
    }
    return n;
}

std::optional<std::string> answer_code(std::string_view body) {
    auto doc = core::json_read_strict_or_discarded(body);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("code");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string auth_refusal(long status, std::string_view body) {
    const auto code = answer_code(body);
    // The order decides: a 429 gives "too_many_attempts" whatever its code says, and "email_busy"
    // with a status other than 503 ends as "unreachable". An absent code equals none of the words,
    // so `*code` is read only when there is one.
    if (status == 503 && code == "email_busy") return "email_busy";
    if (status == 429) return "too_many_attempts";
    if (code == "bad_email" || code == "weak_password" || code == "invalid_credentials") return *code;
    return "unreachable";
}

}  // namespace ovik::account
