// GET /api/card and POST /api/open through curl against a running server, the test playing
// the desktop page that loads cards and opens chats.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "remote/views/card_view.hpp"
#include "remote/lifecycle.hpp"
#include "remote/phone_server_fixture.hpp"
#include "support/curl_tool.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page: answers each remote://card with answer(id), later and outside the server's lock;
// no answer when it gives none.
class CardPage : public RecordingShell {
public:
    // Unset or returning nullopt, the page stays silent and the request runs into its time limit.
    // An empty string is a real reply, which the server turns into an error.
    std::function<std::optional<std::string>(const std::string&)> answer;
    remote::Remote* remote = nullptr;
    core::Runtime* rt = nullptr;
    std::vector<std::string> reqs;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        RecordingShell::emit(event, payload);
        if (event != "remote://card") return;
        reqs.push_back(payload["req"]);
        auto text = answer ? answer(payload["id"]) : std::nullopt;
        if (!text) return;
        // The job runs after emit has returned, so it takes copies of the request id and the text
        // instead of referring to payload.
        rt->post_blocking([r = remote, req = payload["req"].get<std::string>(), text = *text] { remote::remote_card_reply(*r, req, text); });
    }
};

class RemoteCardView : public ::testing::Test {
protected:
    RemoteCardView() {
        // Both pointers have to be set before the server starts, as emit uses them for the first
        // card request.
        page.remote = &remote;
        page.rt = &rt;
        auto env = phone_server_env(rt, page, tmp / "remote");
        // Shortens the wait for the page, so the test without an answer takes about a second.
        env.relay.card = 1s;
        phone_server_start(remote, rt, std::move(env), port);
    }
    ~RemoteCardView() override {
        // The server is stopped while the runtime its work runs on is still up; only then is the
        // runtime shut down.
        remote::remote_stop(remote);
        rt.shutdown();
    }
    // The address is in single quotes, since the shell would otherwise take the & between
    // parameters for its own; a query given here must hold no single quote. The server's own
    // certificate is passed as the authority curl checks against.
    CurlResult get(const std::string& query, const std::string& cookie = "AAAA") {
        return curl("--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=" + cookie + "' 'https://localhost:" +
                    std::to_string(port) + "/api/card" + query + "'");
    }
    CurlResult open(const std::string& body, const std::string& cookie = "AAAA") {
        const std::string file = tmp / "body";
        // The stream is a temporary, closed at the end of this statement, so the whole body is on
        // disk before curl reads it. Sending it from a file spares the JSON any shell quoting.
        std::ofstream(file, std::ios::binary) << body;
        return curl("--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=" + cookie +
                    "' -H 'content-type: application/json' --data-binary @" + file + " https://localhost:" + std::to_string(port) + "/api/open");
    }

    // Declared first and so destroyed last, after the page and the server that use it.
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    CardPage page;
    remote::Remote remote;
    TempFolder tmp;
    std::uint16_t port = free_loopback_port();
};

TEST_F(RemoteCardView, ThePagesAnswerComesBackByteForByte) {
    page.answer = [](const std::string& id) -> std::optional<std::string> {
        if (id == "c 1") return std::string(R"({"id":"c 1",  "name":"Ann"})");
        return std::string();
    };
    // The + is decoded to a space, so the page is asked for "c 1", and the extra parameter is
    // ignored. The double space in the answer would be lost if the server parsed the JSON and
    // wrote it out again.
    const auto r = get("?id=c+1&extra=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":"c 1",  "name":"Ann"})");
    const auto empty = get("?id=missing");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, R"({"error":"couldn't load the card"})");
    ASSERT_EQ(page.reqs.size(), 2u);
    EXPECT_EQ(page.reqs[0].size(), 22u);
    EXPECT_NE(page.reqs[0], page.reqs[1]);
    // An answered request must leave no entry waiting, even when the answer was empty.
    EXPECT_TRUE(remote::current_shared(remote)->pending_cards.empty());
}

TEST_F(RemoteCardView, NoAnswerTimesOutAndALateOrUnknownReplyChangesNothing) {
    // No answer is set, so the page only notes the request and the one-second limit ends it, with
    // the same error an empty answer gives.
    const auto r = get("?id=c1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"couldn't load the card"})");
    ASSERT_EQ(page.reqs.size(), 1u);
    // This id was really issued but has already timed out, while the next one never existed;
    // neither may bring an entry back.
    remote::remote_card_reply(remote, page.reqs[0], "{}");
    remote::remote_card_reply(remote, "never-issued", "{}");
    EXPECT_TRUE(remote::current_shared(remote)->pending_cards.empty());
}

TEST_F(RemoteCardView, QueryAndSessionRefusals) {
    // The first row has neither an id nor a valid cookie and still gets 400, so the query is
    // judged before the session. A doubled id is refused rather than one of the two being picked.
    const std::pair<std::string, std::string> cases[] = {{"", ""}, {"?id=a&id=b", "AAAA"}, {"?x=1", "AAAA"}};
    for (const auto& [query, cookie] : cases) EXPECT_EQ(get(query, cookie).status, 400) << query;
    EXPECT_EQ(get("?id=c1", "BBBB").body, R"({"error":"locked"})");
    EXPECT_TRUE(page.reqs.empty());
}

TEST_F(RemoteCardView, OpeningAChatIsHandedToThePage) {
    struct Case {
        std::string body;
        std::string cookie;
        int status;
    };
    // Well-formed JSON with a missing or mistyped field gives 422, while text after the closing
    // brace makes it no JSON at all and gives 400. The last body is valid, so its 401 comes from
    // the unknown phone alone.
    const Case cases[] = {
        {R"({"vode_id":"y"})", "AAAA", 422},
        {R"({"card_id":3})", "AAAA", 422},
        {R"({"card_id":"x","vode_id":4})", "AAAA", 422},
        {R"({"card_id":"x"} x)", "AAAA", 400},
        {R"({"card_id":"x"})", "BBBB", 401},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.body, c.cookie).status, c.status) << c.body;
    EXPECT_EQ(page.count("remote://open"), 0);
    const auto r = open(R"({"card_id":"x","more":1})");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(open(R"({"card_id":"x","vode_id":"v2"})").status, 202);
    const auto events = page.events();
    // Stops the test before size() - 2 could wrap around. Only the last two events are compared,
    // as others may have come before them.
    ASSERT_GE(events.size(), 2u);
    // A vode_id left out reaches the page as null, and the unknown "more" is not passed on.
    EXPECT_EQ(events[events.size() - 2].second, json({{"card_id", "x"}, {"vode_id", nullptr}}));
    EXPECT_EQ(events.back().second, json({{"card_id", "x"}, {"vode_id", "v2"}}));
}

}  // namespace
}  // namespace ovik::test
