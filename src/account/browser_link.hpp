#pragma once
// The one browser hand-off flow: the loopback page's server (link_page.hpp), the link URL
// raised to the page and opened in the system browser, then passes every 120 ms until the
// browser comes back to the page (its report ends the pause at once), a deep link or pasted
// code arrives (with a pending record), the user cancels, or 300 seconds pass. With a record a
// code is exchanged with the companion API under PKCE.
#include <optional>
#include <string>
#include <variant>

#include "account/handoff.hpp"
#include "account/link_page.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace ovik::account {

inline constexpr auto kLinkWait = std::chrono::seconds(300);
inline constexpr auto kLinkPass = std::chrono::milliseconds(120);

struct LinkRun {
    core::Runtime& rt;
    core::HttpEngine& http;
    platform::Shell& shell;
    HandoffState& handoff;
};

using LinkResult = std::variant<LinkTokens, BrowserLinkFailure>;

core::Task<LinkResult> browser_link_run(LinkRun run, std::string site_url, std::optional<Pending> record,
                                        std::string api_base);

// The failure texts of the companion link.
std::string link_failure_text(const BrowserLinkFailure& f);

// Answers the compact JSON text {"refresh","token"}, or fails with the texts above.
core::Task<std::string> ovik_link_via_browser(LinkRun run, std::string site_url, std::string api_base, std::string purpose);

}  // namespace ovik::account
