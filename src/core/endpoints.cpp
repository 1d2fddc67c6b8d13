/*
 * Builds the process-wide table of service addresses from built-in defaults and environment
 * overrides, and holds the checks that decide which overrides are taken. The first call of
 * endpoints() runs from_environment() once; later calls return the same object. Overrides for
 * account, companion, registry and chat addresses must pass a scheme and host check, and a refused
 * value leaves the default standing without an error. Both URL checks end in loopback_host(), so
 * plain http or ws is admitted by one shared definition of a loopback host.
 */
#include "core/endpoints.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace ovik::core {
namespace {

std::string with_slash(std::string base) {
    if (base.empty() || base.back() != '/') base += '/';
    return base;
}

// 127.0.0.0/8 in dotted form, ::1 (bracketed or not), localhost.
bool loopback_host(std::string_view host) {
    // Brackets are stripped because a URL writes an IPv6 host as "[::1]", while the comparison
    // below uses the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    // The whole host is scanned, so a DNS name that merely begins like an address fails:
    // "127.0.0.1.example.com" is refused at its "e".
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

void token_base_from_env(const char* name, std::string& base) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return;
    std::string text = v;
    while (!text.empty() && text.back() == '/') text.pop_back();
    // `base` is written only after the check passes, so a refused value keeps the default.
    if (token_base_acceptable(text)) base = text;
}

Endpoints from_environment() {
    Endpoints e;
    if (const char* v = std::getenv("OVIK_CODE_HOST_API"); v && *v) {
        std::string base = v;
        while (!base.empty() && base.back() == '/') base.pop_back();
        e.code_host.api_base = base;
    }
    // at(0) and at(1) rely on ModelHub's default list having two entries, the hub and then its
    // mirror.
    if (const char* v = std::getenv("OVIK_MODEL_HUB"); v && *v) e.model_hub.bases.at(0) = with_slash(v);
    if (const char* v = std::getenv("OVIK_MODEL_HUB_MIRROR"); v && *v) e.model_hub.bases.at(1) = with_slash(v);
    if (const char* v = std::getenv("OVIK_EXT_REGISTRY"); v && *v) {
        std::string base = v;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.rfind("https://", 0) == 0) {
            e.ext_registry.base = base;
        } else if (is_loopback_http(base)) {
            e.ext_registry.base = base;
            e.ext_registry.plain_http_loopback = true;
        }
    }
    token_base_from_env("OVIK_ACCOUNT_API", e.account.api_base);
    token_base_from_env("OVIK_ACCOUNT_WEB", e.account.web_base);
    token_base_from_env("OVIK_SITE_API", e.companion.api_base);
    if (const char* v = std::getenv("OVIK_DISCORD_API"); v && url_secure_or_loopback(v, "https", "http")) {
        std::string base = v;
        while (!base.empty() && base.back() == '/') base.pop_back();
        e.discord.api_base = base;
    }
    if (const char* v = std::getenv("OVIK_DISCORD_GATEWAY"); v && url_secure_or_loopback(v, "wss", "ws"))
        e.discord.gateway = v;
    return e;
}

}  // namespace

bool url_secure_or_loopback(std::string_view url, std::string_view secure, std::string_view plain) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, sep);
    std::string_view authority = url.substr(sep + 3);
    // The authority is cut off first, so an "@" or ":" in the path or query plays no part in the
    // tests below.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;  // no credentials in these addresses
    // is_loopback_http() passes an empty `secure`; without the emptiness test a URL such as
    // "://host" would match it with its empty scheme.
    if (!secure.empty() && scheme == secure) return !authority.empty();
    if (scheme != plain) return false;
    // A "[" without its "]" makes find() return npos, and adding 1 wraps that to 0. The host is
    // then empty and the whole authority is taken for the port, which fails on its first
    // character. For "[::1]:8080" the host is "[::1]" and the port ":8080".
    const auto host_end = authority.starts_with("[") ? authority.find(']') + 1 : authority.find(':');
    const std::string_view host = authority.substr(0, host_end);
    if (host_end != std::string_view::npos && host_end < authority.size()) {
        // Only a port may follow the host: digits after one colon.
        const std::string_view port = authority.substr(host_end);
        if (port.size() < 2 || port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)
            return false;
    }
    return loopback_host(host);
}

bool is_loopback_http(std::string_view url) { return url_secure_or_loopback(url, {}, "http"); }

std::string CodeHost::release_download_prefix() const { return web_origin + "/" + engine_repo + "/releases/download/"; }

std::string CodeHost::latest_release_url() const { return api_base + "/repos/" + engine_repo + "/releases/latest"; }

bool token_base_acceptable(const std::string& base) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // With flags 0 libcurl refuses text that has no scheme, so a bare host name never reaches the
    // tests below.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    std::string s, h;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) s = scheme;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
    // The pointers belong to libcurl; they are released here after being copied into `s` and `h`,
    // and a null one is harmless.
    curl_free(scheme);
    curl_free(host);
    if (h.empty()) return false;
    if (s == "https") return true;
    return s == "http" && loopback_host(h);
}

const Endpoints& endpoints() {
    // A function-local static is initialised once even when threads race here, so environment
    // changes after the first call have no effect.
    static const Endpoints e = from_environment();
    return e;
}

}  // namespace ovik::core
