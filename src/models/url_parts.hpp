#pragma once
// URLs as the provider fetch and the public fetch guard read them, parsed with curl's URL API
// after the clean-up a web browser applies (outer C0 controls and spaces dropped, tabs and line
// breaks removed, the host lower-cased and international names in their ASCII form). The text
// that reaches curl is the normalised URL, so what was checked is what is requested.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/address_category.hpp"

namespace ovik::models {

struct UrlParts {
    std::string url;     // the whole URL, normalised
    std::string scheme;  // lower case
    std::string host;    // lower case, ASCII; IPv6 literals in brackets; may be empty
    std::optional<IpAddr> host_ip;  // when the host is an address literal
    std::optional<std::uint16_t> port;  // written in the URL and not the scheme's default
    std::uint16_t effective_port = 0;   // the port, else the scheme's default (0 when none)
    std::string path;    // never empty for http(s): at least "/"
    bool has_user_info = false;  // a user name or a password in the URL

    bool is_http() const { return scheme == "http" || scheme == "https"; }
};

// Nothing when the text is not an absolute URL.
std::optional<UrlParts> parse_url(std::string_view text);

// `reference` (absolute or relative) resolved against `base`; nothing when it does not parse.
std::optional<UrlParts> resolve_url(const UrlParts& base, std::string_view reference);

// Same scheme, same host (names as text, addresses by value) and same port with the
// scheme's default filled in. Only http and https have such an origin here.
bool same_origin(const UrlParts& a, const UrlParts& b);

}  // namespace ovik::models
