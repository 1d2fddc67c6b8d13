#include "core/endpoints.hpp"

#include <cstdlib>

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
    return e;
}

}  // namespace

std::string CodeHost::release_download_prefix() const { return web_origin + "/" + engine_repo + "/releases/download/"; }

std::string CodeHost::latest_release_url() const { return api_base + "/repos/" + engine_repo + "/releases/latest"; }

const Endpoints& endpoints() {
    static const Endpoints e = from_environment();
    return e;
}

}  // namespace ovik::core
