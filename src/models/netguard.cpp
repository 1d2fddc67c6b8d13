/*
 * Fetches a page by GET, approving the addresses of each hop before connecting to it.
 * PublicFetchGuard::fetch takes the URL's literal address or awaits a lookup, tests the result
 * against the policy, and opens an HttpStream pinned to what passed; a redirect sends the new URL
 * through the same steps. One deadline spans lookups, hops and body. The stream is handed on
 * inside a GuardedAnswer, whose next_piece the caller uses to read the body.
 */
#include "models/netguard.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "models/url_parts.hpp"

namespace ovik::models {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hops count from 0, so redirects at hops 0 to 4 are followed and one at hop 5 throws: six
// requests at most.
constexpr int kMaxGuardedRedirects = 5;

// A Location with control characters or non-ASCII bytes is not followed; the redirect answer is
// returned instead.
bool location_usable(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x21 && b <= 0x7E) || b == ' ';
    });
}

// Builds a libcurl resolve entry, such as "host:443:a,[b]" for an IPv4 address a and an IPv6
// address b. The brackets keep the colons of IPv6 apart from the separators.
std::string pin_line(const std::string& host, std::uint16_t port, const std::vector<IpAddr>& addrs) {
    std::string line = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i > 0) line += ",";
        line += addrs[i].v6 ? "[" + addrs[i].to_string() + "]" : addrs[i].to_string();
    }
    return line;
}

}  // namespace

bool is_special_addr(const IpAddr& addr) { return ip_category(addr).has_value(); }

LookupResult system_lookup(const std::string& host, std::uint16_t port, milliseconds) {
    LookupResult r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // The result starts as Failed, so returning here reports the failure; no list needs freeing.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return r;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        IpAddr ip;
        if (ai->ai_family == AF_INET) {
            // The bytes are copied in network order, as the resolver gives them.
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(r.addrs.begin(), r.addrs.end(), ip) == r.addrs.end()) r.addrs.push_back(ip);
    }
    ::freeaddrinfo(list);
    // A list with neither IPv4 nor IPv6 entries counts as a failed lookup.
    r.kind = r.addrs.empty() ? LookupResult::Kind::Failed : LookupResult::Kind::Found;
    return r;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<LookupResult> PublicFetchGuard::lookup(core::Runtime& rt, std::string host, std::uint16_t port,
                                                  milliseconds budget) const {
    // The lookup runs on the blocking pool; its answer wakes this wait, or the deadline does
    // and a late answer is dropped. Both sides meet on one strand.
    struct Pending {
        std::optional<LookupResult> result;
        boost::asio::steady_timer timer;
        explicit Pending(core::IoStrand strand) : timer(std::move(strand)) {}
    };
    // Shared by the blocking job and the waiter, so a late answer still has a place to land after
    // the waiter has gone.
    auto pending = std::make_shared<Pending>(rt.make_strand());
    pending->timer.expires_after(budget);
    // The lookup function is copied into the job, which may outlast the guard.
    rt.post_blocking([pending, lookup = policy_.lookup, host, port, budget] {
        LookupResult r = lookup(host, port, budget);
        // Posting to the timer's strand keeps `result` and the timer from being touched by two
        // threads at once.
        boost::asio::post(pending->timer.get_executor(), [pending, r = std::move(r)]() mutable {
            pending->result = std::move(r);
            pending->timer.cancel();
        });
    });
    auto wait = boost::asio::co_spawn(
        pending->timer.get_executor(),
        [pending]() -> core::Task<LookupResult> {
            // The answer may arrive before the wait begins. Its cancel() then had nothing to wake,
            // and waiting now would use up the whole budget.
            if (!pending->result) {
                boost::system::error_code ec;
                // Cancelling ends the wait with an error code; redirect_error stores it where it
                // would otherwise be thrown.
                co_await pending->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
            // The presence of a result decides, not the error code.
            if (!pending->result) co_return LookupResult{LookupResult::Kind::TimedOut, {}};
            co_return std::move(*pending->result);
        },
        boost::asio::use_awaitable);
    co_return co_await std::move(wait);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): piece is the awaiting caller's, which awaits this where it is made
core::Task<GuardedAnswer::Read> GuardedAnswer::next_piece(std::string& piece) {
    const auto step = co_await stream_->next_piece(piece);
    if (step == HttpStream::Step::Piece) co_return Read::Piece;
    if (step == HttpStream::Step::End) co_return Read::End;
    // Steps other than Piece and End, an abort included, end up here.
    failure_ = "error decoding response body";
    co_return Read::Failed;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::unique_ptr<GuardedAnswer>> PublicFetchGuard::fetch(core::HttpEngine& engine, milliseconds limit,
                                                                   std::string url,
                                                                   std::optional<std::string> bearer) const {
    // The limit covers the whole chain: of 10 seconds, a 3-second lookup leaves 7 for the transfer
    // and later hops.
    const auto deadline = Clock::now() + limit;
    auto left = [&] { return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now())); };

    const auto first = parse_url(url);
    if (!first) throw Error("that doesn't look like a valid URL");
    UrlParts current = *first;

    for (int hop = 0;; ++hop) {
        // Tested on each hop, since a redirect can lead to another scheme.
        if (!current.is_http()) throw Error("only http(s) links can be fetched");
        const std::uint16_t port = current.effective_port;
        if (current.host.empty()) throw Error("the link has no host");

        std::vector<IpAddr> approved;
        // A literal address needs no lookup but still takes the test below.
        if (current.host_ip) {
            approved.push_back(*current.host_ip);
        } else {
            auto find = lookup(engine.runtime(), current.host, port, left());
            LookupResult found = co_await std::move(find);
            if (found.kind == LookupResult::Kind::TimedOut) throw Error("couldn't look up " + current.host + " in time");
            // A lookup supplied through the policy could report Found with no addresses, and the
            // loop below would then have nothing to refuse.
            if (found.kind != LookupResult::Kind::Found || found.addrs.empty())
                throw Error("couldn't look up " + current.host);
            approved = std::move(found.addrs);
        }
        // One special address among public ones is enough to refuse.
        for (const IpAddr& a : approved) {
            if (policy_.is_special(a))
                throw PrivateAddressRefused(hop != 0);
        }

        TransferSpec spec;
        spec.method = "GET";
        spec.url = current.url;
        spec.user_agent = "qel-vode/" + core::app_version();
        // A proxy would resolve the name itself and stand as the peer, which would defeat both the
        // pinning and the peer test.
        spec.no_proxy = true;
        spec.total_timeout = left();
        // Pinning makes the client use the approved addresses instead of asking again and perhaps
        // getting others. A literal address has no name to pin.
        if (!current.host_ip) spec.pinned.push_back(pin_line(current.host, port, approved));
        spec.allowed_peers = approved;
        // A connection of its own: never one that another transfer opened to the same name.
        spec.fresh_connection = true;
        // Compared with the first URL, not the previous hop: the token is left out on another
        // origin and sent again if the chain returns.
        if (bearer && !bearer->empty() && same_origin(current, *first))
            spec.headers.emplace_back("Authorization", "Bearer " + *bearer);

        auto stream = std::make_unique<HttpStream>(engine, std::move(spec));
        if (co_await stream->wait_head() != HttpStream::Step::Ready) {
            const auto causes = stream->failure_causes();
            throw Error("couldn't fetch the page: " +
                        error_chain_text("error sending request for url (" + current.url + ")", causes));
        }
        // Runs before the status or a redirect is acted on.
        if (auto peer = stream->peer(); peer && std::find(approved.begin(), approved.end(), *peer) == approved.end())
            throw Error("couldn't fetch the page: it was answered from an address that wasn't checked");

        // Any 3xx with a usable Location is followed; one without, such as a plain 304, is
        // returned as the answer.
        if (stream->status() >= 300 && stream->status() <= 399) {
            auto location = stream->header("location");
            if (location && location_usable(*location)) {
                if (auto next = resolve_url(current, *location)) {
                    if (hop == kMaxGuardedRedirects) throw Error("too many redirects");
                    current = std::move(*next);
                    continue;  // this answer is dropped with its connection
                }
            }
        }
        // The URL recorded is that of the last hop.
        co_return std::make_unique<GuardedAnswer>(std::move(stream), current.url);
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<std::unique_ptr<GuardedAnswer>> guarded_fetch(core::HttpEngine& engine, milliseconds limit, std::string url,
                                                         std::optional<std::string> bearer) {
    // The guard lives in this coroutine's frame because fetch() uses it across its waits; it must
    // last until the await below finishes.
    const PublicFetchGuard guard;
    auto fetch = guard.fetch(engine, limit, std::move(url), std::move(bearer));
    co_return co_await std::move(fetch);
}

}  // namespace ovik::models
