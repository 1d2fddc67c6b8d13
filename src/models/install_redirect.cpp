/*
 * Decides whether one redirect of a download is followed, from the target's scheme and the length
 * of the chain so far.
 */
#include "models/install_redirect.hpp"

#include <curl/curl.h>

#include <memory>

namespace ovik::models {
namespace {

constexpr std::size_t kMaxRequests = 10;

bool is_https(std::string_view address) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return false;
    const std::string text(address);
    // With no flags, curl guesses no scheme, so an address without one is refused.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const bool https = std::string_view(scheme) == "https";  // curl gives the scheme in lower case
    curl_free(scheme);
    return https;
}

}  // namespace

Redirect ollama_install_redirect(std::string_view target, std::span<const std::string> requested) {
    // The first request counts too: nine earlier addresses still allow a tenth, ten stop the
    // chain.
    return requested.size() < kMaxRequests && is_https(target) ? Redirect::Follow : Redirect::Stop;
}

}  // namespace ovik::models
