#pragma once
// The request target of an HTTP request: its path and its decoded query parameters.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

// Percent-decoding; `plus_is_space` for query parts. Nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

struct RequestTarget {
    std::string path;                          // as sent (still encoded)
    std::map<std::string, std::string> query;  // decoded; the first of repeated keys wins
    std::string raw_query;                     // as sent, without '?' and any fragment
};

// Nothing when the target is not an origin form ("/...") or a query part is malformed.
std::optional<RequestTarget> parse_target(std::string_view target);

// `raw_query` without the parameters whose decoded name is `name`; the rest as sent, in order.
std::string query_without(std::string_view raw_query, std::string_view name);

}  // namespace ovik::platform
