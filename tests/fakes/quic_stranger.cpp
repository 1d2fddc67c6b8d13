/*
 * Dials an endpoint with a fresh random key, performs one act and gathers the outcome in a
 * StrangerSaw. A failed dial is recorded instead of thrown, and the visit goes straight to closing
 * its endpoint. The silent act is bounded by the timeout of its stream wait. The writing acts read
 * in a loop without a timeout, which a spawned timer ends by closing the endpoint.
 */
#include "fakes/quic_stranger.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/random.hpp"

namespace ovik::test {

namespace {

using namespace std::chrono_literals;

// Ends the stranger's look-out: closing its endpoint wakes its read.
core::Task<void> stranger_stop_after(std::shared_ptr<platform::quic::Endpoint> ep, std::chrono::milliseconds after) {
    // This task holds its own share of the endpoint, so the object still exists when the timer
    // fires after the visit has returned.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, after);
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto close = ep->close(100ms);
    co_await std::move(close);
}

}  // namespace

core::Task<StrangerSaw> quic_stranger_visit(core::Runtime& rt, platform::quic::EndpointId target,
                                            platform::quic::UdpAddr addr, StrangerVisit visit) {
    platform::quic::EndpointConfig cfg;
    core::random_bytes(cfg.secret);
    cfg.alpn = visit.alpn;
    // Port zero leaves the choice of source port to the system.
    cfg.v4 = platform::quic::UdpAddr(boost::asio::ip::make_address(visit.source_ip), 0);
    auto ep = platform::quic::endpoint_open(rt, cfg);
    StrangerSaw saw;
    std::shared_ptr<platform::quic::Connection> conn;
    try {
        auto dial = ep->connect(target, {addr}, 5s);
        conn = co_await std::move(dial);
        saw.connected = true;
    } catch (const std::exception& e) {
        saw.error = e.what();
    }
    if (conn) {
        if (visit.act == StrangerAct::Silent) {
            auto wait = conn->accept_stream(visit.watch);
            auto s = co_await std::move(wait);
            // A mark that a stream came, not a count of bytes.
            if (s) saw.received = 1;  // the other side opened a stream to it: that is already too much
        } else {
            auto open = conn->open_stream();
            auto s = co_await std::move(open);
            core::Bytes out;
            if (visit.act == StrangerAct::Junk) {
                out.resize(4096);
                core::random_bytes(out);
            } else if (visit.act == StrangerAct::Bytes) {
                out = visit.bytes;
            } else {
                // 0x04000000 is 67108864, or 64 MiB, and only 1000 bytes of that frame follow.
                out = {0x04, 0x00, 0x00, 0x00};
                out.resize(4 + 1000, 0x5a);
            }
            try {
                auto write = s->write_all(std::move(out));
                co_await std::move(write);
                // Started once the write is done, so the watch does not include the time the write
                // took.
                rt.spawn("quic stranger watch", stranger_stop_after(ep, visit.watch));
                std::vector<std::uint8_t> buf(4096);
                for (;;) {
                    auto read = s->read_some(buf);
                    std::size_t n = co_await std::move(read);
                    // Zero bytes mean the other side ended its stream.
                    if (n == 0) break;
                    saw.received += n;
                }
            } catch (const std::exception&) {
                // the connection ended: what came before counts
            }
        }
        // Asked before the visit closes the endpoint itself below.
        if (auto info = conn->close_info()) saw.closed_by_peer = info->by_peer;
    }
    auto close = ep->close(100ms);
    co_await std::move(close);
    co_return saw;
}

}  // namespace ovik::test
