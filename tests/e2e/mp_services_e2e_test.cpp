// A real program asks the loopback account service for the public address and parks, fetches
// and revokes a short invite code on the loopback relay, driven through its bridge.
#include <gtest/gtest.h>

#include "fakes/account_service.hpp"
#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::Json;
using ovik::test::ok;

namespace {

TEST(MpServicesE2E, PublicAddressAndInviteCodes) {
    ovik::fakes::FakeAccountService svc;
    ovik::fakes::FakeRelay relay;
    svc.script("GET", "/api/public/ip", 200, R"({"ip":"198.51.100.23"})", {{"Content-Type", "application/json"}});
    const auto home = ovik::test::make_temp_dir();
    {
        ovik::test::Running app(home, {"OVIK_ACCOUNT_API=" + svc.base_url(), "QEL_RELAY_URL=" + relay.base()});
        auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
        EXPECT_EQ(ok(page->invoke("mp_lookup_ip", Json::object(), 20s)), "198.51.100.23");

        const Json code = ok(page->invoke("mp_invite_code", {{"token", "access-token"}, {"payload", "qel1:abc"}, {"expires", 1900000000}}, 20s));
        ASSERT_TRUE(code.is_string());
        EXPECT_EQ(ok(page->invoke("mp_invite_fetch", {{"code", code}}, 20s)), "qel1:abc");
        auto again = page->invoke("mp_invite_fetch", {{"code", code}}, 20s);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, "code_used");
        EXPECT_TRUE(ok(page->invoke("mp_invite_code_revoke", {{"token", "access-token"}, {"code", code}}, 20s)).is_null());
        auto big = page->invoke("mp_invite_code", {{"token", "t"}, {"payload", "qel2:abc"}, {"expires", 1}}, 20s);
        EXPECT_EQ(big.error, "code_too_big");
        EXPECT_EQ(relay.invite_requests().size(), 4u);  // the refused payload sent nothing
    }
    std::filesystem::remove_all(home);
}

}  // namespace
