/*
 * Reduces a failed request to one short word: transport_error_word handles a failure without
 * reply, guest_reply_error a refusing reply, and relay_word adjusts the word by address.
 */
#include "multiplayer/guest/guest_words.hpp"

#include "core/json_strict.hpp"

namespace ovik::multiplayer {

std::string transport_error_word(std::string_view description) {
    return description.find("qel-mp-fingerprint-mismatch") != std::string_view::npos ? "pin" : "unreachable";
}

std::string relay_word(std::string_view addr, std::string word) {
    if (word == "unreachable" && (addr.starts_with("ws://") || addr.starts_with("wss://"))) return "relay_unreachable";
    return word;
}

std::string guest_reply_error(long status, std::string_view body, bool body_complete) {
    const std::string fallback = "http_" + std::to_string(status);
    // Checked before parsing, so a cut or oversized body costs no parse. A 502 with an HTML body
    // fails in the parse instead and also gives "http_502".
    if (!body_complete || body.empty() || body.size() > kRefusalBodyLimit) return fallback;
    try {
        const auto j = core::json_read_strict(body);
        if (j.is_object()) {
            auto it = j.find("error");
            if (it != j.end() && it->is_string()) return it->get<std::string>();
        }
    } catch (const std::exception&) {
        // Not JSON (or too deep): the status speaks.
    }
    return fallback;
}

}  // namespace ovik::multiplayer
