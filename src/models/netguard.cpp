#include "models/netguard.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "models/url_parts.hpp"

namespace ovik::models {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 5;

bool location_usable(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x21 && b <= 0x7E) || b == ' ';
    });
}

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

LookupResult system_lookup(const std::string& host, std::uint16_t port, milliseconds budget) {
    // getaddrinfo cannot be cancelled, so it runs on a thread of its own that may outlive a
    // lookup whose time ran out; its answer is then dropped.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        LookupResult result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        LookupResult r;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
            for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                IpAddr ip;
                if (ai->ai_family == AF_INET) {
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
            r.kind = r.addrs.empty() ? LookupResult::Kind::Failed : LookupResult::Kind::Found;
        }
        std::lock_guard lock(shared->m);
        shared->result = std::move(r);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();

    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, budget, [&] { return shared->done; })) return {LookupResult::Kind::TimedOut, {}};
    return shared->result;
}

GuardedAnswer::Read GuardedAnswer::next_piece(std::string& piece) {
    switch (stream_->next_piece(piece)) {
        case HttpStream::Step::Piece: return Read::Piece;
        case HttpStream::Step::End: return Read::End;
        default: failure_ = "error decoding response body"; return Read::Failed;
    }
}

std::unique_ptr<GuardedAnswer> PublicFetchGuard::fetch(milliseconds limit, const std::string& url,
                                                       const std::optional<std::string>& bearer) const {
    const auto deadline = Clock::now() + limit;
    auto left = [&] { return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now())); };

    const auto first = parse_url(url);
    if (!first) throw Error("that doesn't look like a valid URL");
    UrlParts current = *first;

    for (int hop = 0;; ++hop) {
        if (!current.is_http()) throw Error("only http(s) links can be fetched");
        const std::uint16_t port = current.effective_port;
        if (current.host.empty()) throw Error("the link has no host");

        std::vector<IpAddr> approved;
        if (current.host_ip) {
            approved.push_back(*current.host_ip);
        } else {
            LookupResult found = policy_.lookup(current.host, port, left());
            if (found.kind == LookupResult::Kind::TimedOut) throw Error("couldn't look up " + current.host + " in time");
            if (found.kind != LookupResult::Kind::Found || found.addrs.empty())
                throw Error("couldn't look up " + current.host);
            approved = std::move(found.addrs);
        }
        // One special address among public ones is enough to refuse.
        for (const IpAddr& a : approved) {
            if (policy_.is_special(a))
                throw Error(hop == 0 ? "that address is on a private network; only public webpages can be fetched"
                                     : "redirected to a private address");
        }

        TransferSpec spec;
        spec.method = "GET";
        spec.url = current.url;
        spec.user_agent = "qel-vode/" + core::app_version();
        spec.no_proxy = true;
        spec.total_timeout = left();
        if (!current.host_ip) spec.pinned.push_back(pin_line(current.host, port, approved));
        spec.allowed_peers = approved;
        if (bearer && !bearer->empty() && same_origin(current, *first))
            spec.headers.emplace_back("Authorization", "Bearer " + *bearer);

        auto stream = std::make_unique<HttpStream>(std::move(spec));
        if (stream->wait_head() != HttpStream::Step::Ready) {
            const auto causes = stream->failure_causes();
            throw Error("couldn't fetch the page: " +
                        error_chain_text("error sending request for url (" + current.url + ")", causes));
        }
        if (auto peer = stream->peer(); peer && std::find(approved.begin(), approved.end(), *peer) == approved.end())
            throw Error("couldn't fetch the page: it was answered from an address that wasn't checked");

        if (stream->status() >= 300 && stream->status() <= 399) {
            auto location = stream->header("location");
            if (location && location_usable(*location)) {
                if (auto next = resolve_url(current, *location)) {
                    if (hop == kMaxRedirects) throw Error("too many redirects");
                    current = std::move(*next);
                    continue;  // this answer is dropped with its connection
                }
            }
        }
        return std::make_unique<GuardedAnswer>(std::move(stream), current.url);
    }
}

std::unique_ptr<GuardedAnswer> guarded_fetch(milliseconds limit, const std::string& url,
                                             const std::optional<std::string>& bearer) {
    return PublicFetchGuard().fetch(limit, url, bearer);
}

}  // namespace ovik::models
