#pragma once
// The search for Internet gateway devices (SSDP's M-SEARCH) as one UDP exchange on the runtime:
// every search target is asked at once, and the answers' description addresses come back in the
// order they arrived. It ends at its time limit, a moment after a gateway answered, or at once
// when `stop` fires: a quit never waits for a router that is slow or silent.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace ovik::multiplayer::upnp {

struct SearchOptions {
    int delay_ms = 3000;       // the whole search gives up after this
    std::string multicast_if;  // the address the search socket is bound to; empty: any
};

struct SsdpAnswer {
    std::string location;  // the device's description, an http URL
    std::string st;        // the search target it answered
};

// Answers without a repeated LOCATION, in arrival order. After the first answer that names a
// gateway (not merely a root device) the search waits `quiet` more for others, then ends.
// Throws ovik::Error when the socket cannot be set up or when `stop` fired.
core::Task<std::vector<SsdpAnswer>> ssdp_search(SearchOptions options, std::stop_token stop,
                                                std::chrono::milliseconds quiet = std::chrono::milliseconds(250));

}  // namespace ovik::multiplayer::upnp
