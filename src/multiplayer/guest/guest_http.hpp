#pragma once
// One request of the guest to a host, over TLS pinned to the host's certificate: the
// address is passed through the relay tunnel first, and the reply is read within a limit, so a
// hostile peer at an invite address cannot make the guest hold an unbounded body.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"

namespace ovik::multiplayer {

class RelayTunnels;

// The largest success body the guest reads of a join, text or draft reply.
inline constexpr std::size_t kReplyLimit = 1024 * 1024;
// How long the guest's commands keep an idle connection to a host for the next command.
inline constexpr std::chrono::seconds kPinnedIdle{20};

struct GuestCall {
    std::string method = "POST";
    std::string route;                  // "/mp/turn", with any query
    std::optional<std::string> token;   // sent as the bearer credential
    std::optional<std::string> body;    // JSON text
    std::chrono::seconds timeout{30};   // the whole request; 0: none
    std::size_t limit = kReplyLimit;    // of a success body
    bool read_body = true;              // false: a success body is left unread
    // When not empty, a success whose content type is none of these fails "error" unread.
    std::vector<std::string> types;
    // The commands share one pinned client per fingerprint (a connection kept kPinnedIdle);
    // false: a connection of its own, as the join's.
    bool shared_client = true;
};

struct GuestReply {
    // Set when no usable reply came: "pin", "unreachable", "relay_unreachable", "too_big",
    // "cancelled", or the host's word / "http_<status>" for a refusal.
    std::optional<std::string> failure;
    long status = 0;
    std::string body;
    std::string content_type;  // empty when missing or not printable ASCII
};

// The pinned request's spec: the pin (A-Z lowered), no proxy, a 5 s connect limit.
core::HttpSpec guest_spec(const std::string& fp, const std::string& url);

// Sends `call` to "https://" + the (tunnelled) `addr`. A refusal's body is read up to 64 KiB
// and turned into its word; a success body above `call.limit` (declared or delivered) fails
// "too_big" before or while reading. `abort` ends the request with "cancelled".
core::Task<GuestReply> guest_call(core::HttpEngine& http, RelayTunnels& tunnels, std::string fp, std::string addr,
                                  GuestCall call, std::stop_token abort = {});

}  // namespace ovik::multiplayer
