/*
 * Picks the relay's WebSocket base address, turns it into the HTTP form on request, and checks the
 * shape of invite codes by length and alphabet, with nothing cached between calls.
 */
#include "multiplayer/relay/relay_address.hpp"

#include <cstdlib>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"

namespace ovik::multiplayer {

std::string relay_base_url() {
    std::string base;
    const char* v = std::getenv("QEL_RELAY_URL");
    // A value that is not valid UTF-8 counts as unset and falls through to the built-in address.
    if (v != nullptr && core::valid_utf8(v)) {
        std::string text = v;
        if (!core::trim_unicode_space(text).empty()) base = text;
    }
    if (base.empty()) base = core::endpoints().relay.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The host is taken as written, cut before its last ":", so "[::1]" and "::1" both count and a
// bracketed address without a port does not.
std::string relay_url_checked() {
    const std::string base = relay_base_url();
    if (base.starts_with("wss://")) return "https://" + base.substr(6);
    if (base.starts_with("ws://")) {
        const std::string rest = base.substr(5);
        // The path goes first, so a ":" inside it cannot be taken for the port:
        // "localhost:8080/a:b" becomes "localhost:8080", then "localhost".
        std::string host = rest.substr(0, rest.find('/'));
        if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
        if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1") return "http://" + rest;
    }
    throw Error("relay_down");
}

bool invite_code_valid(std::string_view code) {
    // The characters 0, 1, I, O, l and o are absent, so a code holding one is refused.
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz";
    if (code.size() != 9) return false;
    for (char c : code)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace ovik::multiplayer
