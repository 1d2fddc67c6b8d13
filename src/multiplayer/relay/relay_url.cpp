#include "multiplayer/relay/relay_url.hpp"

#include <memory>

#include <curl/curl.h>

namespace ovik::multiplayer {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text, so it is copied and released with curl_free. A part the address
// lacks is reported as an error and becomes nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

std::optional<RelayWsUrl> relay_ws_url(const std::string& url) {
    UrlHandle h(curl_url(), &curl_url_cleanup);
    // libcurl may be built without WebSocket support, so "ws" and "wss" count as schemes it
    // does not serve; the path is sent as written.
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = url_part(h.get(), CURLUPART_SCHEME);
    auto host = url_part(h.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "ws" && *scheme != "wss") || !host || host->empty()) return std::nullopt;
    RelayWsUrl u;
    u.tls = *scheme == "wss";
    u.host_header = *host;
    // The resolver needs an IPv6 address without brackets; host_header was set before this and
    // keeps them.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    u.host = *host;
    // Without flags libcurl reports only a port written in the address, so a default one stays out
    // of host_header.
    if (auto port = url_part(h.get(), CURLUPART_PORT)) {
        u.port = *port;
        u.host_header += ":" + *port;
    } else {
        u.port = u.tls ? "443" : "80";
    }
    u.target = url_part(h.get(), CURLUPART_PATH).value_or("/");
    if (u.target.empty()) u.target = "/";
    if (auto query = url_part(h.get(), CURLUPART_QUERY)) u.target += "?" + *query;
    if (!u.tls && !(u.host == "127.0.0.1" || u.host == "localhost" || u.host == "::1")) return std::nullopt;
    return u;
}

}  // namespace ovik::multiplayer
