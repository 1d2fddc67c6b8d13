#pragma once
// The guest's first contact with a host: the invite's addresses tried in order (at most 8)
// for a seat; the host's answer with `addr`, the invite address that answered, added.
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"

namespace ovik::multiplayer {

class RelayTunnels;

// Throws ovik::Error with the failure word ("pin", the host's word, "http_<status>", "error",
// "unreachable", "relay_unreachable", "cancelled").
core::Task<nlohmann::json> guest_join(core::HttpEngine& http, RelayTunnels& tunnels, std::vector<std::string> addrs,
                                      std::string fp, std::string secret, nlohmann::json persona, std::stop_token abort);

}  // namespace ovik::multiplayer
