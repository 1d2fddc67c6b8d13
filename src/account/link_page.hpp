#pragma once
// The loopback redirect page: a one-row server of the HTTP engine on the hand-off's listener
// (every method and path alike, heads of at most 16 KiB, each request within 4 s). Each
// request's query is taken apart, answered with a short page (or 204 for a request that
// carries nothing, such as the site icon) and the connection closed; the outcome goes to the
// waiting flow.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_listener.hpp"
#include "core/http_message.hpp"
#include "core/runtime.hpp"

namespace ovik::account {

enum class LinkFailureKind { TimedOut, StateMismatch, NoToken, Cancelled, Refused, Failed };

struct BrowserLinkFailure {
    LinkFailureKind kind;
    std::string text;  // Refused and Failed only
};

struct LinkTokens {
    std::string token;
    std::string refresh;  // may be empty
};

struct PageOutcome {
    bool keep_waiting = false;
    std::optional<LinkTokens> tokens;
    std::optional<BrowserLinkFailure> failure;
};

extern const std::string kLinkSuccessPage;  // 220 bytes
extern const std::string kLinkFailurePage;  // 229 bytes

// The outcome of a request's query (undecoded, after the '?').
PageOutcome link_page_outcome(std::string_view query, std::string_view expected_state);

// The answer to a request of that outcome.
core::HttpReply link_page_reply(const PageOutcome& outcome);

// Serves the page on `acceptor` until the handle stops it; `report` gets the outcome of each
// request answered, on that request's connection strand.
std::shared_ptr<core::ListenerHandle> link_page_serve(core::Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                                      std::string expected_state, std::function<void(PageOutcome)> report);

}  // namespace ovik::account
