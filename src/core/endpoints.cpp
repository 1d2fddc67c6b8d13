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

}  // namespace

bool is_loopback_http(std::string_view url) {
    for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (url.rfind(host, 0) != 0) continue;
        auto rest = url.substr(host.size());
        if (!rest.empty() && rest.front() == ':') {
            rest.remove_prefix(1);
            const auto digits = rest.find_first_not_of("0123456789");
            if (digits == 0) return false;
            rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
        }
        // Only a path may follow the port: never user information or another host.
        if (rest.empty() || rest.front() == '/') return true;
    }
    return false;
}

namespace {
bool loopback_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

void token_base_from_env(const char* name, std::string& base) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return;
    std::string text = v;
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (token_base_acceptable(text)) base = text;
}

Endpoints from_environment() {
    Endpoints e;
    if (const char* v = std::getenv("OVIK_CODE_HOST_API"); v && *v) {
        std::string base = v;
        while (!base.empty() && base.back() == '/') base.pop_back();
        e.code_host.api_base = base;
    }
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
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return false;  // no credentials in these addresses
    if (scheme == secure) return !rest.empty();
    if (scheme != plain) return false;
    std::string_view host = rest;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // A dotted IPv4 address inside 127.0.0.0/8.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::string CodeHost::release_download_prefix() const { return web_origin + "/" + engine_repo + "/releases/download/"; }

std::string CodeHost::latest_release_url() const { return api_base + "/repos/" + engine_repo + "/releases/latest"; }

bool token_base_acceptable(const std::string& base) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    std::string s, h;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) s = scheme;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
    curl_free(scheme);
    curl_free(host);
    if (h.empty()) return false;
    if (s == "https") return true;
    return s == "http" && loopback_host(h);
}

const Endpoints& endpoints() {
    static const Endpoints e = from_environment();
    return e;
}

}  // namespace ovik::core
