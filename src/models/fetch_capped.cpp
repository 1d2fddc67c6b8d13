/*
 * Checks the URL and the token, sends one request and returns the body as a single string.
 * Failures before the head arrives carry the URL in their text; the body, with its status and size
 * limits, is left to read_body_capped.
 */
#include "models/fetch_capped.hpp"

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "models/capped_body.hpp"

namespace ovik::models {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::string> fetch_bytes_capped(core::HttpEngine& engine, std::string url, std::optional<std::string> bearer) {
    // The comparison is case-sensitive and runs before anything is sent.
    if (!url.starts_with("http://") && !url.starts_with("https://")) throw Error("Only http(s) URLs are supported.");
    const std::string send_failure = "error sending request for url (" + url + ")";
    core::HttpSpec spec;
    spec.url = url;
    spec.user_agent = "qel-vode/" + core::app_version();
    // Covers the whole exchange, body included, so a slow but steady transfer also ends after 30
    // seconds.
    spec.total_timeout = std::chrono::seconds(30);
    // An empty token is treated like none, so no bare "Bearer " header goes out.
    if (bearer && !bearer->empty()) {
        // A token holding a line break would end the header early: refused like any bad header.
        if (bearer->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) throw Error(send_failure + ": invalid HTTP header");
        spec.headers.emplace_back("Authorization", "Bearer " + *bearer);
    }
    core::HttpExchange answer(engine, std::move(spec));
    if (co_await answer.head() != core::HttpExchange::Step::Ready) throw Error(error_chain_text(send_failure, answer.failure_causes()));
    auto read = read_body_capped(answer, [](const core::HttpExchange&) { return std::string("error decoding response body"); });
    co_return co_await std::move(read);
}

}  // namespace ovik::models
