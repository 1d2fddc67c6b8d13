// Two real programs host multiplayer tables: the first is driven through its bridge as its
// page would while a test guest joins over TLS, streams, and sends a turn, a line and a text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/mp_guest.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::GuestConnection;
using ovik::test::Json;
using ovik::test::ok;

namespace {

using Host = ovik::test::ProgramAtHome;

// A raw POST from curl: the body and the status, as "body status". The body file lives in `dir`.
std::string curl_post(const std::filesystem::path& dir, std::uint16_t port, const std::string& path, const std::string& body,
                      const std::string& content_type) {
    const std::string file = (dir / "post-body").string();
    std::ofstream(file, std::ios::binary) << body;
    const auto r = ovik::test::curl("-k --max-time 10 -X POST -H 'Content-Type: " + content_type + "' --data-binary @" + file +
                                    " https://127.0.0.1:" + std::to_string(port) + path);
    return r.body + " " + std::to_string(r.status);
}

TEST(MultiplayerE2E, GuestPlaysAtAHostedTable) {
    Host a, b;
    const Json st = ok(a.page->invoke("mp_start", {{"port", 0}, {"guests", Json::array()}, {"invites", Json::array()}}, 30s));
    ASSERT_TRUE(st["running"].get<bool>());
    const std::uint16_t port = st["port"];
    const std::string fp = st["fingerprint"];

    // The second program cannot take the first one's port, and has a certificate of its own.
    auto busy = b.page->invoke("mp_start", {{"port", port}, {"guests", Json::array()}, {"invites", Json::array()}}, 30s);
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(busy.error.rfind("port " + std::to_string(port) + " isn't available: ", 0), 0u) << busy.error;
    const Json other = ok(b.page->invoke("mp_start", {{"port", 0}, {"guests", Json::array()}, {"invites", Json::array()}}, 30s));
    EXPECT_NE(other["fingerprint"], fp);

    // Raw bodies from an outside client.
    EXPECT_EQ(curl_post(a.home, port, "/mp/join", "{not json", "text/plain"), R"({"error":"bad_request"} 400)");
    EXPECT_EQ(curl_post(a.home, port, "/mp/turn", R"({"text":"x"})", "text/plain").substr(0, 6), "Expect");

    // Join: the page sees the offer and allows it.
    const Json invite = ok(a.page->invoke("mp_invite", {{"hours", 1}}));
    auto joined = std::async(std::launch::async, [&] {
        GuestConnection c(port, fp);
        return c.request("POST", "/mp/join", Json{{"secret", invite["secret"]}, {"persona", {{"name", "Bo"}}}}.dump());
    });
    std::string offer;
    for (int i = 0; i < 300 && offer.empty(); ++i) {
        const Json now = ok(a.page->invoke("mp_status"));
        if (!now["pending"].empty()) offer = now["pending"][0]["id"];
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(offer.empty());
    EXPECT_EQ(ok(a.page->invoke("mp_status"))["pending"][0]["ip"], "");
    ok(a.page->invoke("mp_answer", {{"id", offer}, {"allow", true}, {"seat", nullptr}}));
    const auto seated = joined.get();
    ASSERT_EQ(seated.status, 200u) << seated.body;
    const std::string player = seated.json()["player"], token = seated.json()["token"];

    GuestConnection stream(port, fp);
    ASSERT_EQ(stream.open_stream(token).status, 200u);
    ASSERT_TRUE(stream.next_data());
    ok(a.page->invoke("mp_publish", {{"vode", {{"open", true}, {"title", "Inn"}, {"busy", false}, {"streaming", ""},
                                               {"messages", Json::array({{{"idx", 1}, {"role", "assistant"}, {"html", "<p>Hi</p>"}, {"text", "Hi"}}})}}}}));
    ok(a.page->invoke("mp_table", {{"table", {{"players", Json::array()}, {"order", Json::array()}, {"open", {player}},
                                              {"texting", {{"per_hour", 10}, {"max_len", 500}}}}},
                                   {"release", nullptr}}));
    std::optional<Json> seen;
    for (int i = 0; i < 5; ++i) {
        seen = stream.next_data();
        if (seen && seen->contains("msgs") && !(*seen)["msgs"]["items"].empty()) break;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["msgs"]["items"][0]["html"], "<p>Hi</p>");
    EXPECT_FALSE((*seen)["msgs"]["items"][0].contains("text"));

    const std::vector<std::pair<std::string, std::string>> auth{{"authorization", "Bearer " + token},
                                                                {"content-type", "application/json"}};
    GuestConnection requests(port, fp);
    EXPECT_EQ(requests.request("POST", "/mp/turn", R"({"text":"I sit down","id":"t1"})", auth).status, 202u);
    const Json turn = a.page->wait_event("mp://turn");
    EXPECT_EQ(turn["player"], player);
    EXPECT_EQ(turn["text"], "I sit down");
    EXPECT_EQ(requests.request("POST", "/mp/say", R"({"text":"hello all"})", auth).status, 202u);
    // The line's fields reach the page in the line's own order, not sorted.
    const std::string say = a.page->wait_event_frame("mp://say");
    EXPECT_TRUE(say.starts_with(R"({"t":"event","name":"mp://say","payload":{"seq":)")) << say;
    EXPECT_EQ(ovik::test::payload_keys(say), (std::vector<std::string>{"seq", "player", "name", "text", "ts"})) << say;
    EXPECT_EQ(Json::parse(say)["payload"]["text"], "hello all");

    auto texted = std::async(std::launch::async, [&] {
        GuestConnection c(port, fp);
        return c.request("POST", "/mp/text", R"({"who":"Mia","thread":[{"from":"user","text":"hi?"}]})", auth);
    });
    const Json text = a.page->wait_event("mp://text");
    EXPECT_EQ(text["who"], "Mia");
    ok(a.page->invoke("mp_text_done", {{"id", text["id"]}, {"text", "hey!"}}));
    const auto answered = texted.get();
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.json()["text"], "hey!");

    // The program exits while the stream is open: the guest is told the table stopped.
    auto desktop = BridgeClient::platform(a.app.port, a.app.token);
    desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
    // The second close goes through at once (the first waits for the page to save).
    desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
    std::optional<Json> last;
    for (int i = 0; i < 10; ++i) {
        last = stream.next_data(5s);
        if (!last || last->contains("event")) break;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["event"], "event: stopped");
    EXPECT_TRUE(a.app.child.wait_exit(10s).has_value());
}

}  // namespace
