/*
 * Decides whether the web view may load a URL and whether the system opener gets it, and words the
 * log line for a refusal. The two decisions test the scheme first and parse with libcurl only
 * where the host matters. The log line is built from the parsed scheme, host and port alone.
 */
#include "platform/nav_guard.hpp"

#include <iostream>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/ascii.hpp"

namespace ovik::platform {
namespace {

struct Parts {
    std::string scheme, host, port;
};

std::optional<Parts> parse(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // The flag lets libcurl accept schemes it cannot transfer itself, such as qel-app; without it
    // the application's own pages would be refused.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Parts p;
    auto get = [&](CURLUPart part, std::string& out) {
        char* v = nullptr;
        if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK) return false;
        out = v;
        curl_free(v);
        return true;
    };
    // Of the three parts only a missing scheme fails the parse; a missing host or port leaves an
    // empty string for the callers to test.
    if (!get(CURLUPART_SCHEME, p.scheme)) return std::nullopt;
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_PORT, p.port);  // only when given, and CURLU_DEFAULT_PORT is not asked
    p.scheme = core::ascii_lower(p.scheme);
    p.host = core::ascii_lower(p.host);
    return p;
}

std::string scheme_of(const std::string& url) {
    const auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : core::ascii_lower(url.substr(0, colon));
}

}  // namespace

bool navigation_allowed(const std::string& url) {
    const std::string scheme = scheme_of(url);
    if (scheme == "about") return true;
    if (scheme != "qel-app") return false;
    auto p = parse(url);
    return p && p->host == "localhost" && p->port.empty();
}

bool opens_outside(const std::string& url) {
    const std::string scheme = scheme_of(url);
    // "mailto:" is 7 characters long, so at least one more must follow.
    if (scheme == "mailto") return url.size() > 7;
    if (scheme != "http" && scheme != "https") return false;
    auto p = parse(url);
    return p && !p->host.empty();
}

std::string navigation_origin(const std::string& url) {
    auto p = parse(url);
    if (!p || p->host.empty()) return "null";
    std::string out = p->scheme + "://" + p->host;
    // An explicit 443 on https is dropped, while 8443 is kept as ":8443".
    const bool default_port = (p->scheme == "http" && p->port == "80") || (p->scheme == "https" && p->port == "443");
    if (!p->port.empty() && !default_port) out += ":" + p->port;
    return out;
}

void log_refused_navigation(const std::string& url) {
    std::cerr << "[navguard] refused a navigation to " << navigation_origin(url) << "\n";
}

}  // namespace ovik::platform
