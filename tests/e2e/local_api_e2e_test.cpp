// The local HTTP API of the real program, switched on by the page through the bridge and
// called by curl as a tool on this computer would.
#include <gtest/gtest.h>

#include <future>

#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::curl;
using ovik::test::Json;
using ovik::test::ok;

TEST(LocalApiE2e, ToolsReachThePageOnlyWhileUnlocked) {
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string account = (home / "data" / "ovik-account.json").string();
    const std::string keychain = "e2e-local-api-" + std::to_string(::getpid());
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    const Json unlock = {{"accountPath", account}, {"keychainAccount", keychain},
                         {"password", "a long enough password"}, {"remember", false}};
    ovik::test::start_library(*page, {account, keychain, root});

    const auto port = ovik::test::free_loopback_port();
    ASSERT_GT(port, 1024);
    const Json on = ok(page->invoke("local_api_apply", {{"patch", {{"enabled", true}, {"port", port}}}}));
    EXPECT_EQ(on["running"], true) << on.dump();
    EXPECT_EQ(on["error"], nullptr);
    std::string token = on["token"];
    ASSERT_EQ(token.size(), 47u);
    EXPECT_EQ(ok(page->invoke("local_api_status")), on);

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto bearer = [&] { return "-H 'Authorization: Bearer " + token + "' "; };
    EXPECT_EQ(curl(base + "/v1/status").status, 401);
    EXPECT_EQ(curl(bearer() + base + "/v1/status").status, 200);

    // A report goes to the main window's page, which takes it and answers.
    auto report = [&] {
        return std::async(std::launch::async, [&, auth = bearer()] {
            return curl(auth + "-H 'Content-Type: application/json' --data-binary '{\"title\":\"t\"}' " + base +
                        "/v1/bug-reports");
        });
    };
    auto tool = report();
    const Json event = page->wait_event("local-api://request", 20s);
    EXPECT_EQ(event["contentType"], "application/json");
    const auto taken = page->invoke("local_api_take", {{"req", event["req"]}});
    ASSERT_TRUE(taken.bytes.has_value()) << taken.error;
    EXPECT_EQ(std::string(taken.bytes->begin(), taken.bytes->end()), R"({"title":"t"})");
    EXPECT_EQ(page->invoke("local_api_take", {{"req", event["req"]}}).error, "That request is gone.");
    ok(page->invoke("local_api_reply", {{"req", event["req"]}, {"status", 201}, {"body", R"({"ok":true})"}}));
    const auto answered = tool.get();
    EXPECT_EQ(answered.status, 201);
    EXPECT_EQ(answered.body, R"({"ok":true})");

    // A new token: the old one stops working at once.
    const std::string old = token;
    token = ok(page->invoke("local_api_regenerate"))["token"];
    EXPECT_NE(token, old);
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + old + "' " + base + "/v1/status").status, 401);
    EXPECT_EQ(curl(bearer() + base + "/v1/status").status, 200);

    // Locking stops the listener; a report waiting for the page gets no answer.
    tool = report();
    page->wait_event("local-api://request", 20s);
    ok(page->invoke("vault_lock", {{"accountPath", account}, {"keychainAccount", keychain}, {"forget", true}}));
    EXPECT_EQ(tool.get().status, 0);
    EXPECT_EQ(curl(bearer() + base + "/v1/status").status, 0);
    EXPECT_EQ(page->invoke("local_api_status").error, "vault is locked");

    // After unlocking, the page's empty patch brings it back with the same token.
    ok(page->invoke("vault_unlock_password", unlock, 60s));
    const Json back = ok(page->invoke("local_api_apply", {{"patch", Json::object()}}));
    EXPECT_EQ(back["running"], true);
    EXPECT_EQ(back["token"], token);
    EXPECT_EQ(curl(bearer() + base + "/v1/status").status, 200);
}
