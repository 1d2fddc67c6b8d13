/*
 * Translates the models' transfer settings into what the engine's exchange takes: the address list
 * becomes an admit_peer check and the abort signal a stop token.
 */
#include "models/http_stream.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ovik::models {
namespace {

std::optional<IpAddr> address_of(const sockaddr* addr, socklen_t len) {
    IpAddr ip;
    // The length is checked before the cast reads the address; other families give nothing, which
    // admit_peer refuses.
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return ip;
}

core::HttpSpec engine_spec(TransferSpec spec) {
    // Moves out only the base part, so allowed_peers is still intact below. An empty list refuses
    // every address, while an unset one installs no check.
    core::HttpSpec out = std::move(static_cast<core::HttpSpec&>(spec));
    if (spec.allowed_peers) {
        out.admit_peer = [allowed = std::move(*spec.allowed_peers)](const sockaddr* addr, socklen_t len) {
            const auto ip = address_of(addr, len);
            return ip && std::find(allowed.begin(), allowed.end(), *ip) != allowed.end();
        };
    }
    return out;
}

}  // namespace

HttpStream::HttpStream(core::HttpEngine& engine, TransferSpec spec, const std::shared_ptr<AbortSignal>& abort)
    : core::HttpExchange(engine, engine_spec(std::move(spec)), abort ? abort->token() : std::stop_token()) {}

std::optional<IpAddr> HttpStream::peer() const {
    if (peer_ip().empty()) return std::nullopt;
    return IpAddr::parse(peer_ip());
}

}  // namespace ovik::models
