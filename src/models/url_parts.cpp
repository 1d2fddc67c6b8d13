/*
 * Turns URL text into UrlParts through libcurl's URL parser and compares two of them by origin.
 * parse_url and resolve_url clean the text, load it into a handle and let read_parts take the
 * handle apart. read_parts also normalises the host and writes it back, so the url field it reads
 * at the end agrees with the host field. Text that curl cannot parse gives nothing instead of an
 * exception.
 */
#include "models/url_parts.hpp"

#include "core/ascii.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <memory>

namespace ovik::models {
namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

// Strings from curl_url_get belong to the caller and must go back through curl_free; get_part
// copies the text before this runs.
struct CurlText {
    char* p = nullptr;
    ~CurlText() { curl_free(p); }
};

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
    CurlText t;
    if (curl_url_get(h, part, &t.p, flags) != CURLUE_OK || t.p == nullptr) return std::nullopt;
    return std::string(t.p);
}

// What a browser drops before parsing: C0 controls and spaces at both ends, and every tab
// and line break inside.
std::string clean(std::string_view text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without the cast and be
    // trimmed like a space.
    auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outer(text.front())) text.remove_prefix(1);
    while (!text.empty() && outer(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The ASCII form of an international host name (UTS #46, non-transitional, as browsers do).
std::optional<std::string> host_to_ascii(const std::string& host) {
    // Opened once and kept for the life of the process; if opening fails, host names with
    // non-ASCII characters are refused from then on.
    static UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
        return U_FAILURE(err) ? nullptr : u;
    }();
    if (idna == nullptr) return std::nullopt;
    // Hyphen placement and DNS length limits are not errors for a URL host.
    constexpr std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                      UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Punycode can be longer than the UTF-8 text: a 10-byte name gets 104 bytes. A result that
    // still does not fit sets err and is refused.
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<UrlParts> read_parts(CURLU* h) {
    UrlParts p;
    auto scheme = get_part(h, CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    p.scheme = core::ascii_lower(*scheme);

    if (auto host = get_part(h, CURLUPART_HOST)) {
        std::string name = *host;
        if (!is_ascii(name)) {
            auto ascii = host_to_ascii(name);
            if (!ascii) return std::nullopt;
            name = *ascii;
        }
        name = core::ascii_lower(name);
        if (name != *host && curl_url_set(h, CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK) return std::nullopt;
        p.host = name;
        if (!p.host.empty() && p.host.front() == '[') {
            p.host_ip = host_ip_literal(p.host);
        } else {
            // curl has already written numeric IPv4 forms as dotted quads.
            p.host_ip = IpAddr::parse(p.host);
            // An IPv6 address counts only in brackets, which the branch above handles.
            if (p.host_ip && p.host_ip->v6) p.host_ip.reset();
        }
    }

    // An http URL with port 80, written or not, leaves port unset and has effective_port 80; with
    // 8080 both are 8080.
    if (auto port = get_part(h, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) p.port = static_cast<std::uint16_t>(std::stoul(*port));
    if (auto port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT)) p.effective_port = static_cast<std::uint16_t>(std::stoul(*port));
    p.path = get_part(h, CURLUPART_PATH).value_or("/");
    p.has_user_info = !get_part(h, CURLUPART_USER).value_or("").empty() || !get_part(h, CURLUPART_PASSWORD).value_or("").empty();
    auto url = get_part(h, CURLUPART_URL);
    if (!url) return std::nullopt;
    p.url = *url;
    return p;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    UrlHandle u;
    if (u.h == nullptr) return std::nullopt;
    const std::string cleaned = clean(text);
    // The flag accepts schemes curl cannot fetch, so a result need not be http; is_http tells.
    // Text without a scheme is refused.
    if (curl_url_set(u.h, CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return read_parts(u.h);
}

// A base path of /a/b with the reference c gives /a/c.
std::optional<UrlParts> resolve_url(const UrlParts& base, std::string_view reference) {
    UrlHandle u;
    if (u.h == nullptr) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, base.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    const std::string cleaned = clean(reference);
    // An empty reference names the base itself.
    if (cleaned.empty()) return read_parts(u.h);
    // With a URL already in the handle, a relative reference is resolved against it.
    if (curl_url_set(u.h, CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return read_parts(u.h);
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    if (!a.is_http() || !b.is_http() || a.scheme != b.scheme) return false;
    // effective_port makes an https URL with an explicit 443 equal to one without a port.
    if (a.effective_port != b.effective_port) return false;
    // An address matches only an equal address, never a host name that may resolve to it.
    if (a.host_ip || b.host_ip) return a.host_ip && b.host_ip && *a.host_ip == *b.host_ip;
    return a.host == b.host;
}

}  // namespace ovik::models
