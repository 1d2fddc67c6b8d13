#pragma once
// The public fetch guard: a GET of an address that content chose (a card's links, an import
// by URL, a web page for a chat, an extension's request) that can never reach the user's own
// machine or network. It resolves the host itself, refuses when any address is not public,
// connects only to the addresses it approved, takes redirects one hop at a time under the same
// tests and checks that the answer came from an approved address. The answer comes back with
// its body unread, so each caller applies its own status rule and size cap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "models/address_category.hpp"
#include "models/http_stream.hpp"

namespace ovik::models {

// True for every address that is not public.
bool is_special_addr(const IpAddr& addr);

struct LookupResult {
    enum class Kind { Found, Failed, TimedOut } kind = Kind::Failed;
    std::vector<IpAddr> addrs;
};

// Looks a host name up within the budget (zero when the deadline has passed). It runs on the
// runtime's blocking pool; the guard stops waiting for it when the budget is spent.
using NameLookup = std::function<LookupResult(const std::string& host, std::uint16_t port, std::chrono::milliseconds budget)>;

// Every address of the name, IPv4 and IPv6, from the system resolver (which cannot be
// cancelled; the guard's deadline bounds the wait, not the lookup).
LookupResult system_lookup(const std::string& host, std::uint16_t port, std::chrono::milliseconds budget);

// What the guard refuses and how it looks names up. The program uses the defaults; tests
// hand their own to the constructor so that loopback fakes can stand in for public hosts.
struct GuardPolicy {
    std::function<bool(const IpAddr&)> is_special = is_special_addr;
    NameLookup lookup = system_lookup;
};

// The final answer: status, headers, the URL that gave it, and the body still to be read,
// bounded by the fetch's deadline.
class GuardedAnswer {
public:
    enum class Read { Piece, End, Failed };

    GuardedAnswer(std::unique_ptr<HttpStream> stream, std::string final_url)
        : stream_(std::move(stream)), final_url_(std::move(final_url)) {}

    long status() const { return stream_->status(); }
    const HeaderPairs& headers() const { return stream_->headers(); }
    std::optional<std::string> header(std::string_view name) const { return stream_->header(name); }
    std::optional<std::uint64_t> content_length() const { return stream_->content_length(); }
    const std::string& final_url() const { return final_url_; }

    core::Task<Read> next_piece(std::string& piece);
    // After Failed: the HTTP client's text for the failure.
    const std::string& failure_text() const { return failure_; }

private:
    std::unique_ptr<HttpStream> stream_;
    std::string final_url_;
    std::string failure_;
};

// The guard's refusal of an address that is not public: the link's own, or one a redirect led to.
class PrivateAddressRefused : public Error {
public:
    explicit PrivateAddressRefused(bool redirected)
        : Error(redirected ? "redirected to a private address"
                           : "that address is on a private network; only public webpages can be fetched") {}
};

class PublicFetchGuard {
public:
    PublicFetchGuard() = default;
    explicit PublicFetchGuard(GuardPolicy policy) : policy_(std::move(policy)) {}

    // Throws ovik::Error with the guard's text when the fetch is refused or fails;
    // PrivateAddressRefused when an address is not public.
    core::Task<std::unique_ptr<GuardedAnswer>> fetch(core::HttpEngine& engine, std::chrono::milliseconds limit,
                                                     std::string url, std::optional<std::string> bearer) const;

private:
    core::Task<LookupResult> lookup(core::Runtime& rt, std::string host, std::uint16_t port,
                                    std::chrono::milliseconds budget) const;
    GuardPolicy policy_;
};

// The guard with the program's own policy.
core::Task<std::unique_ptr<GuardedAnswer>> guarded_fetch(core::HttpEngine& engine, std::chrono::milliseconds limit,
                                                         std::string url, std::optional<std::string> bearer);

}  // namespace ovik::models
