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
