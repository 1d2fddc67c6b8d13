#pragma once
// The page's network reach: a public web page fetched through the public fetch guard and
// reduced to text, and one search-service request the page composed (any http or https
// address, no address guard; the answer's status and body handed back as they came).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "models/netguard.hpp"

namespace ovik::extract {

inline constexpr std::uint64_t kPageMaxBytes = 16ull << 20;
inline constexpr std::uint64_t kSearchMaxBytes = 4ull << 20;

// The guard web pages are fetched through; tests hand their own policy to the constructor.
class WebReader {
public:
    static constexpr std::string_view state_key = "web_reader";
    WebReader() = default;
    // The budget of a page fetch is 30 s; tests shorten it.
    explicit WebReader(models::GuardPolicy policy, std::chrono::milliseconds budget = std::chrono::seconds(30))
        : guard_(std::move(policy)), budget_(budget) {}
    const models::PublicFetchGuard& guard() const { return guard_; }
    std::chrono::milliseconds budget() const { return budget_; }

private:
    models::PublicFetchGuard guard_;
    std::chrono::milliseconds budget_ = std::chrono::seconds(30);
};

// "the site answered {code} {reason}", "that page is too large to attach", "couldn't read the
// page: {why}", "no readable text found on that page", or the guard's text.
core::Task<std::string> web_fetch_text(core::HttpEngine& http, WebReader& reader, std::string url);

// The compact JSON {"body":...,"status":N}; "that doesn't look like a valid URL", "only http(s)
// addresses can be searched", "couldn't reach the search service: {why}", "the search answer was
// too large", "couldn't read the search answer: {why}".
core::Task<std::string> web_search_http(core::HttpEngine& http, std::string method, std::string url,
                                        std::map<std::string, std::string> headers, std::optional<std::string> body);

}  // namespace ovik::extract
