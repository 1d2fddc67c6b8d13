#pragma once
// One HTTP exchange on the engine, read by a coroutine: wait for the answer's head, then take
// the body piece by piece (at most one piece held, the transfer paused meanwhile). Redirects
// are never followed here; callers decide each hop themselves. This layer adds what the
// models' callers ask of a transfer: the set of addresses a socket may be opened to, and the
// peer as an address.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_engine.hpp"
#include "models/abort_signal.hpp"
#include "models/address_category.hpp"

namespace ovik::models {

using HeaderPairs = core::HttpHeaders;

struct TransferSpec : core::HttpSpec {
    // When set, a socket is opened only to one of these addresses.
    std::optional<std::vector<IpAddr>> allowed_peers;
};

class HttpStream : public core::HttpExchange {
public:
    using Step = core::HttpExchange::Step;

    HttpStream(core::HttpEngine& engine, TransferSpec spec, const std::shared_ptr<AbortSignal>& abort = nullptr);

    // Ready once the final (non-1xx) head has arrived; Failed when no answer came.
    core::Task<Step> wait_head() { return head(); }
    // The address the connection reached, when curl reports one.
    std::optional<IpAddr> peer() const;
};

}  // namespace ovik::models
