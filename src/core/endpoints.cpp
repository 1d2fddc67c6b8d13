#include "core/endpoints.hpp"

#include <cstdlib>

namespace ovik::core {
namespace {

std::string with_slash(std::string base) {
    if (base.empty() || base.back() != '/') base += '/';
    return base;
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

const Endpoints& endpoints() {
    static const Endpoints e = from_environment();
    return e;
}

}  // namespace ovik::core
