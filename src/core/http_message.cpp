/*
 * Looks up request headers by exact lower-case name and decides from the Connection and Upgrade
 * values whether a request asks to become a WebSocket.
 */
#include "core/http_message.hpp"

#include "core/ascii.hpp"

namespace ovik::core {

// The pointer leads into `headers`, so it holds only until that vector changes; header() gives a
// copy instead.
const std::string* HttpRequest::find_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    if (const auto* v = find_header(name)) return *v;
    return std::nullopt;
}

namespace {

// Whether the comma-separated list of tokens `list` holds `token` (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        // For "keep-alive, Upgrade" the pieces are "keep-alive" and, once trimmed, "Upgrade",
        // which matches "upgrade".
        if (ascii_iequal(piece, token)) return true;
        // The last piece must leave here: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

bool HttpRequest::websocket_upgrade() const {
    // The first of each header counts, as in Beast's handshake.
    const auto* connection = find_header("connection");
    const auto* upgrade = find_header("upgrade");
    return version >= 11 && method == "GET" && connection && has_token(*connection, "upgrade") && upgrade &&
           has_token(*upgrade, "websocket");
}

}  // namespace ovik::core
