#pragma once
// Sending one reviewed request plan: a connection of its own pinned to the plan's addresses
// (any other address is refused before a socket opens, and the peer is checked again after
// the head), the plan's method, URL, headers and body and nothing else, no proxy, no
// redirect, capped reply. Every failure ends in the Outcome, never as a command failure.
#include <string>

#include "core/http_engine.hpp"
#include "extensions/net_state.hpp"

namespace ovik::extensions {

inline constexpr std::size_t NET_REPLY_MAX = 524288;

core::Task<Outcome> net_request_perform(core::HttpEngine& http, const NetState& net, RequestPlan plan,
                                        std::string decision);

}  // namespace ovik::extensions
