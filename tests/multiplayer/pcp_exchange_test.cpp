// A PCP MAP exchange against the loopback gateway: each scripted answer, a forged answer
// passed over, retries after lost requests, and silence giving up after its retries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fakes/pcp_gateway.hpp"
#include "multiplayer/portmap/pcp_exchange.hpp"

namespace ovik::multiplayer::pcp {
namespace {

using Mode = fakes::FakePcpGateway::Mode;
using Kind = Answer::Kind;

MapRequest fresh_request() {
    return {random_nonce(), Proto::Tcp, boost::asio::ip::make_address("127.0.0.1"), 4242, 4242, 3600};
}

// Short waits keep the silent case brief; the rule (double, capped) is the same. Answered
// cases wait long enough that a busy machine sends no extra retry.
const Timeouts kQuick{std::chrono::milliseconds(20), 3, std::chrono::milliseconds(60)};
const Timeouts kPatient{std::chrono::milliseconds(300), 3, std::chrono::milliseconds(1200)};

Answer exchange(core::Runtime& rt, const fakes::FakePcpGateway& gw, Timeouts timeouts = kPatient) {
    return boost::asio::co_spawn(rt.io_executor(),
                                 map_exchange(fresh_request(), boost::asio::ip::make_address("127.0.0.1"), gw.port(), timeouts),
                                 boost::asio::use_future)
        .get();
}

TEST(PcpExchange, ScriptedAnswers) {
    core::Runtime rt;
    struct Case {
        Mode mode;
        Kind kind;
    } const cases[] = {{Mode::Grant, Kind::Granted},
                       {Mode::Refuse, Kind::Refused},
                       {Mode::UnsuppVersion, Kind::FallBack},
                       {Mode::NatPmpOnly, Kind::FallBack}};
    for (const auto& c : cases) {
        fakes::FakePcpGateway gw(c.mode);
        const auto a = exchange(rt, gw);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(gw.requests().size(), 1u);
        if (a.kind == Kind::Granted) {
            EXPECT_EQ(a.external_port, 4242);
            EXPECT_EQ(a.lifetime, 3600u);
            EXPECT_EQ(a.external_ip.to_string(), "203.0.113.9");
        }
    }
}

TEST(PcpExchange, ForgedAnswerIsPassedOverAndLostRequestsAreSentAgain) {
    core::Runtime rt;
    fakes::FakePcpGateway forged(Mode::Grant);
    forged.forge_first();
    EXPECT_EQ(exchange(rt, forged).kind, Kind::Granted);
    EXPECT_EQ(forged.requests().size(), 1u);

    fakes::FakePcpGateway lossy(Mode::Grant);
    lossy.ignore_first(2);
    EXPECT_EQ(exchange(rt, lossy).kind, Kind::Granted);
    EXPECT_EQ(lossy.requests().size(), 3u);
}

TEST(PcpExchange, SilenceGivesUpAfterTheRetries) {
    core::Runtime rt;
    fakes::FakePcpGateway gw(Mode::Silence);
    try {
        exchange(rt, gw, kQuick);
        FAIL() << "answered";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no answer in time");
    }
    EXPECT_EQ(gw.requests().size(), 4u);
}

}  // namespace
}  // namespace ovik::multiplayer::pcp
