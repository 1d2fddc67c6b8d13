#include <gtest/gtest.h>

#include "fakes/account_service.hpp"
#include "fakes/browser.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

// The real program pointed at the loopback account service: sign up, sign in, renew, the
// service ending the session, sign out, and a browser sign-in driven by the desktop's opener.
TEST(AccountE2e, SessionThroughTheBridge) {
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::fakes::FakeAccountService svc;
    ovik::test::Running app(home, {"OVIK_ACCOUNT_API=" + svc.base_url(), "OVIK_ACCOUNT_WEB=" + svc.base_url() + "/"});
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    const std::string account = (home / "data" / "vode.qel.desktop" / "ovik-account.json").string();
    const std::string root = (home / "Documents" / "qel-vode" / "reader").string();
    ovik::test::start_library(*page, {account, "e2e-account", root, "reader", "correct horse battery"});

    EXPECT_EQ(ok(page->invoke("qel_sign_up", {{"email", "ada@example.org"}, {"password", "long enough pw"}})), nullptr);
    EXPECT_EQ(page->invoke("qel_sign_in_password", {{"email", "ada@example.org"}, {"password", "wrong"}}).error,
              "invalid_credentials");
    const Json info = ok(page->invoke("qel_sign_in_password", {{"email", "ada@example.org"}, {"password", "long enough pw"}}));
    EXPECT_EQ(info["via"], "password");
    EXPECT_FALSE(info.dump().find("accessToken") != std::string::npos);

    const std::string token = ok(page->invoke("qel_access_token"));
    EXPECT_EQ(ok(page->invoke("qel_access_token", {{"stale", nullptr}})), token);
    const std::string renewed = ok(page->invoke("qel_access_token", {{"stale", token}}));
    EXPECT_NE(renewed, token);
    EXPECT_EQ(svc.count("/api/auth/refresh"), 1u);

    svc.set_refresh_refuses(true);
    EXPECT_EQ(page->invoke("qel_access_token", {{"stale", renewed}}).error, "session_ended");
    EXPECT_EQ(ok(page->invoke("qel_account_info"))["ended"], "signed_out");
    EXPECT_EQ(ok(page->invoke("qel_sign_out")), nullptr);
    EXPECT_EQ(ok(page->invoke("qel_account_info")), nullptr);

    // The browser sign-in: the page sees the link, the desktop is asked to open it, and the
    // browser comes back to the loopback page with an account-service token.
    auto desktop = BridgeClient::platform(app.port, app.token);
    desktop->windows();  // one round trip: the bridge has taken the connection in
    ovik::fakes::FakeBrowser browser;
    browser.set_visit({.token = svc.issue_access("ada@example.org", 4'000'000'000), .refresh = svc.issue_refresh("ada@example.org")});
    const auto call = page->send_invoke("qel_sign_in_browser", Json::object());
    const Json link = page->wait_event("ovik-link-url", 20s);
    const Json opened = desktop->wait_for([](const Json& m) { return m.value("t", "") == "open-url"; }, 20s, "the opener frame");
    EXPECT_EQ(opened["url"], link);
    EXPECT_TRUE(opened["url"].get<std::string>().starts_with(svc.base_url() + "/link-desktop?redirect=http%3A%2F%2F127.0.0.1%3A"));
    browser.open(opened["url"]);
    const auto reply = page->wait_reply(call, 30s);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["via"], "browser");
    EXPECT_EQ(ok(page->invoke("qel_account_info"))["via"], "browser");
}
