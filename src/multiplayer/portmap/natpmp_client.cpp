#include "multiplayer/portmap/natpmp_client.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#define ENABLE_STRNATPMPERR  // the library builds it; the header hides it behind this
#include <natpmp.h>

#include "core/error.hpp"

namespace ovik::multiplayer::natpmp {

namespace {

[[noreturn]] void fail(int code) {
    const char* text = strnatpmperr(code);
    throw Error(text ? text : "NAT-PMP error " + std::to_string(code));
}

class Session {
public:
    Session(const boost::asio::ip::address_v4& gateway, std::uint16_t port) {
        const in_addr_t gw = htonl(gateway.to_uint());
        if (const int r = initnatpmp(&n_, 1, gw); r < 0) fail(r);
        if (port != pcp::kServerPort) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = gw;
            if (::connect(n_.s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                closenatpmp(&n_);
                fail(NATPMP_ERR_CONNECTERR);
            }
        }
    }
    ~Session() { closenatpmp(&n_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    natpmp_t* get() { return &n_; }

    // The answer to the pending request. libnatpmp resends after 250 ms, doubling; a wait that
    // passes after the last allowed retry ends the exchange, so no further datagram goes out.
    natpmpresp_t answer(const pcp::Timeouts& timeouts) {
        for (;;) {
            timeval tv{};
            if (const int r = getnatpmprequesttimeout(&n_, &tv); r < 0) fail(r);
            auto ms = tv.tv_sec * 1000 + tv.tv_usec / 1000;
            ms = std::min<long long>(std::max<long long>(ms, 0), timeouts.longest.count());
            pollfd p{n_.s, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(ms));
            if (ready == 0 && n_.try_number >= timeouts.retries) throw Error("no answer in time");
            natpmpresp_t resp{};
            const int r = readnatpmpresponseorretry(&n_, &resp);
            if (r == 0) return resp;
            if (r != NATPMP_TRYAGAIN) fail(r);
        }
    }

private:
    natpmp_t n_{};
};

}  // namespace

Grant map(const boost::asio::ip::address_v4& gateway, std::uint16_t gateway_port, Proto proto, std::uint16_t internal_port,
          std::uint16_t suggested_port, std::uint32_t lifetime, const pcp::Timeouts& timeouts) {
    Session s(gateway, gateway_port);
    const int kind = proto == Proto::Udp ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    if (const int r = sendnewportmappingrequest(s.get(), kind, internal_port, suggested_port, lifetime); r < 0) fail(r);
    const auto resp = s.answer(timeouts);
    return {resp.pnu.newportmapping.mappedpublicport, resp.pnu.newportmapping.lifetime};
}

boost::asio::ip::address_v4 public_address(const boost::asio::ip::address_v4& gateway, std::uint16_t gateway_port,
                                           const pcp::Timeouts& timeouts) {
    Session s(gateway, gateway_port);
    if (const int r = sendpublicaddressrequest(s.get()); r < 0) fail(r);
    const auto resp = s.answer(timeouts);
    if (resp.type != NATPMP_RESPTYPE_PUBLICADDRESS) throw Error("NAT-PMP: not an address answer");
    return boost::asio::ip::address_v4(ntohl(resp.pnu.publicaddress.addr.s_addr));
}

}  // namespace ovik::multiplayer::natpmp
