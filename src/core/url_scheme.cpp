/*
 * Parses the text with curl's URL API and copies out the scheme, or gives nothing when curl
 * refuses the text.
 */
#include "core/url_scheme.hpp"

#include <curl/curl.h>

#include <memory>

namespace ovik::core {

std::optional<std::string> url_scheme(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    std::string out = scheme;
    // curl allocated this text, so curl_free releases it once copied.
    curl_free(scheme);
    return out;
}

}  // namespace ovik::core
