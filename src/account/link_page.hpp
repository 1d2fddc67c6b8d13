#pragma once
// The loopback redirect page: one browser connection to the hand-off's listener is read
// (bounded: reads of 2,048 bytes, at most 4 s each, stopping past 16 KiB), its query taken
// apart, answered with a short page (or 204 for a request that carries nothing, such as the
// site icon), closed, and reported to the waiting flow.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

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

// The outcome of the request bytes read, and the whole answer to write back.
PageOutcome link_page_outcome(std::string_view request, std::string_view expected_state, std::string& answer);

// Serves one accepted connection and closes it.
core::Task<PageOutcome> link_page_serve(boost::asio::ip::tcp::socket socket, std::string expected_state);

}  // namespace ovik::account
