// The phone server of the real program, started by the page through the bridge and loaded by
// curl as a phone's browser would: TLS checked against the written certificate for the name
// localhost, the plain redirect, the bundle with a gzipped hashed file, pairing with the PIN,
// and a relayed command answered by the page.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::curl;
using ovik::test::Json;
using ovik::test::ok;

// Plays both ends of the phone server: the bridge client acts as the desktop page, and curl with a
// cookie jar acts as the phone. Order matters throughout. The server must start before its
// certificate can be used, the PIN is set before the first session, and that session's cookie
// identifies the device in the later API calls. A relayed command needs both ends at once, so curl
// then runs on a second thread while this one answers as the page.
TEST(RemoteE2e, APhonePairsAndRunsACommandThroughThePage) {
    const auto home = ovik::test::make_temp_dir();
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app(home, {std::string("QEL_WEB_DIST=") + OVIK_FIXTURES_DIR + "/remote_web"});
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const auto port = ovik::test::free_loopback_port();
    const Json info = ok(page->invoke("remote_start", {{"port", port}}, 60s));
    ASSERT_EQ(info["running"], true) << info.dump();
    EXPECT_EQ(info["urls"].back(), "https://localhost:" + std::to_string(port) + "/");
    EXPECT_EQ(ok(page->invoke("remote_status")), info);

    const std::string base = "https://localhost:" + std::to_string(port);
    // Trusts just the certificate the server wrote, so a wrong name or key fails the request. The
    // trailing space separates it from the next option.
    const std::string tls = "--cacert " + (home / "data/vode.qel.desktop/remote/remote-cert.pem").string() + " ";
    const std::string jar = (home / "cookies").string();
    // -i puts the response headers into the body, which is why header checks search there. Names
    // are in lower case, as HTTP/2 carries them.
    const auto index = curl(tls + "-i " + base + "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<title>Qel Vevu</title>"), std::string::npos);
    EXPECT_NE(index.body.find("referrer-policy: no-referrer"), std::string::npos);
    const auto chunk = curl(tls + "-i -H 'accept-encoding: gzip' " + base + "/assets/app-5f3a9c.js");
    EXPECT_NE(chunk.body.find("content-encoding: gzip"), std::string::npos);
    EXPECT_NE(chunk.body.find("cache-control: public, max-age=31536000, immutable"), std::string::npos);
    // --compressed makes curl decode the reply, so readable script text shows that the gzipped
    // file unpacks properly.
    EXPECT_NE(curl(tls + "--compressed " + base + "/assets/app-5f3a9c.js").body.find("window.__fixture_0"), std::string::npos);
    EXPECT_EQ(curl(tls + base + "/manifest.webmanifest").body.size(), 306u);
    // Plain http goes to the same port as TLS, and the redirect must keep the path.
    const auto plain = curl("-i http://localhost:" + std::to_string(port) + "/app");
    EXPECT_EQ(plain.status, 307);
    EXPECT_NE(plain.body.find("Location: " + base + "/app"), std::string::npos);

    EXPECT_EQ(ok(page->invoke("remote_set_pin", {{"pin", "2468"}}, 30s))["has_pin"], true);
    // Taken before the phone's first visit: zero devices here and one after the session request
    // show that the visit itself registers the device, still locked.
    EXPECT_EQ(page->wait_event("remote://state", 10s)["devices"].size(), 0u);
    const auto session = curl(tls + "-c " + jar + " -b " + jar + " " + base + "/api/session");
    EXPECT_EQ(Json::parse(session.body)["state"], "locked");
    const Json state = page->wait_event("remote://state", 10s);
    EXPECT_EQ(state["devices"].size(), 1u);
    const std::string json = "-H 'content-type: application/json' ";
    EXPECT_EQ(curl(tls + "-b " + jar + " " + json + "--data '{\"pin\":\"2468\"}' " + base + "/api/pin").body, R"({"ok":true})");
    EXPECT_EQ(Json::parse(curl(tls + "-b " + jar + " " + base + "/api/state").body)["ok"], true);

    // curl gets no answer until the page replies, so calling it on this thread would block the
    // reply it waits for.
    auto call = std::async(std::launch::async, [&] {
        return curl(tls + "-b " + jar + " " + json + "--data '{\"cmd\":\"card_list\",\"args\":{\"query\":\"tea\"}}' " + base + "/api/rpc");
    });
    const Json rpc = page->wait_event("remote://rpc", 20s);
    EXPECT_EQ(rpc["cmd"], "card_list");
    EXPECT_EQ(rpc["args"], Json({{"query", "tea"}}));
    // `req` ties the reply to the waiting request. The payload is JSON text inside a string, and
    // the phone must receive that text as it is.
    ok(page->invoke("remote_rpc_reply", {{"req", rpc["req"]}, {"ok", true}, {"payload", "[{\"id\":\"c1\"}]"}}));
    const auto answered = call.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"([{"id":"c1"}])");

    // Bodies nested far past the reader's depth limit are refused before anything walks them,
    // and the server goes on serving.
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    // The bodies go through files because 200,000 bytes exceed what Linux takes in a single
    // argument. The brackets balance, so the JSON is well formed and only its depth is extreme.
    const auto deep_rpc = home / "deep-rpc.json", deep_tts = home / "deep-tts.json";
    std::ofstream(deep_rpc) << R"({"cmd":"card_list","args":)" << nested << '}';
    std::ofstream(deep_tts) << nested;
    EXPECT_EQ(curl(tls + "-b " + jar + " " + json + "--data-binary @" + deep_rpc.string() + " " + base + "/api/rpc").status, 400);
    EXPECT_EQ(curl(tls + "-b " + jar + " " + json + "--data-binary @" + deep_tts.string() + " " + base + "/api/tts").status, 400);
    // The same cookie still works, so the refusals cost neither the server nor the pairing.
    EXPECT_EQ(Json::parse(curl(tls + "-b " + jar + " " + base + "/api/state").body)["ok"], true);

    EXPECT_EQ(ok(page->invoke("remote_stop"))["running"], false);
}
