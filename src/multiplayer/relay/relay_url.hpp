#pragma once
// A relay WebSocket address taken apart for dialing, by libcurl's URL parser.
#include <optional>
#include <string>

namespace ovik::multiplayer {

struct RelayWsUrl {
    bool tls = false;
    std::string host;         // what the resolver gets: an IPv6 address without brackets
    std::string host_header;  // the authority as the server sees it, port only when given
    std::string port;         // the given one, else 443 for wss and 80 for ws
    std::string target;       // path and query
};

// "wss://" to any host; "ws://" only to 127.0.0.1, localhost or ::1. Nothing for any other
// scheme, host or a malformed address.
std::optional<RelayWsUrl> relay_ws_url(const std::string& url);

}  // namespace ovik::multiplayer
