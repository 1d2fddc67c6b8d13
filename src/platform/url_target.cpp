/*
 * Splits a request target at the first '?', cuts a fragment off the query, and decodes the
 * '&'-separated parts into a map. The path is left encoded. query_without walks the parts the same
 * way but decodes only the keys, for comparison, and copies what it keeps byte for byte.
 */
#include "platform/url_target.hpp"

#include "core/hex.hpp"

namespace ovik::platform {
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be present: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
            // 'A'.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = core::hex_digit_value(text[i + 1]);
            const int lo = core::hex_digit_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<RequestTarget> parse_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    RequestTarget out;
    const auto q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    out.raw_query = std::string(rest);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        auto key = percent_decode(part.substr(0, eq), true);
        // The first '=' splits the part, so "a=b=c" has the value "b=c"; a part without '=' is a
        // key with an empty value.
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!key || !value) return std::nullopt;
        // emplace leaves an existing entry alone, so "a=1&a=2" keeps "1".
        out.query.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

std::string query_without(std::string_view raw_query, std::string_view name) {
    std::string out;
    while (!raw_query.empty()) {
        const auto amp = raw_query.find('&');
        const std::string_view part = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
        const auto key = percent_decode(part.substr(0, part.find('=')), true);
        // Empty parts are dropped, and a key that does not decode matches no name and stays.
        // Removing "a" from "a=1&&b=2&a=3" leaves "b=2".
        if (part.empty() || (key && *key == name)) continue;
        if (!out.empty()) out += '&';
        out += part;
    }
    return out;
}

}  // namespace ovik::platform
