// POST /api/rpc through curl against a running server, with the test playing the desktop
// page: the gate, the write lease, compression both ways, and the page's answers.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "remote/serving/gzip_body.hpp"
#include "remote/leases.hpp"
#include "remote/lifecycle.hpp"
#include "remote/phone_server_fixture.hpp"
#include "remote/relay/relay.hpp"
#include "support/curl_tool.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The desktop page: answers each remote://rpc with `answer` (nothing when it gives none).
class RelayPage : public RecordingShell {
public:
    // The pair holds a success flag and the raw text handed to remote_rpc_reply. Returning nullopt
    // posts no reply, which leaves the call pending on the server.
    std::function<std::optional<std::pair<bool, std::string>>(const json&)> answer;
    remote::Remote* remote = nullptr;
    core::Runtime* rt = nullptr;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        RecordingShell::emit(event, payload);
        if (event != "remote://rpc" || !answer) return;
        // The callback runs right here, inside emit, so it must not call back into the server.
        // Only its result crosses over to the posted task.
        auto reply = answer(payload);
        if (!reply) return;
        // Answered later, as the page does, never inside the server's lock.
        rt->post_blocking([r = remote, req = payload["req"].get<std::string>(), reply = *reply] {
            // req and reply were copied into the task because payload is a reference that may end
            // with emit, before the task gets to run.
            remote::remote_rpc_reply(*r, req, reply.first, reply.second);
        });
    }
};

// Each test gets its own runtime, page, server, folder and port. The members are destroyed in
// reverse order, so the runtime outlives the page and the server that use it.
class RemoteRelay : public ::testing::Test {
protected:
    RemoteRelay() {
        // Both pointers are set before phone_server_start, since a request may reach emit as soon
        // as the server listens.
        page.remote = &remote;
        page.rt = &rt;
        // Echoing args shows a test exactly what the server forwarded. operator[] on a const json
        // needs the key to be there, so the event must carry args even for a request without any,
        // and null then dumps as "null".
        page.answer = [](const json& p) { return std::pair{true, p["args"].dump()}; };
        auto env = phone_server_env(rt, page, tmp / "remote");
        // Kept short because the unanswered-call test has to sit through the whole wait.
        env.relay.command = 1s;
        phone_server_start(remote, rt, std::move(env), port);
    }
    ~RemoteRelay() override {
        // The server goes down first, while the runtime that carries its work is still running.
        remote::remote_stop(remote);
        rt.shutdown();
    }
    // Sends body as the device whose cookie is AAAA. The text of extra goes into the command line
    // as it is, so callers add their own shell quotes.
    CurlResult rpc(const std::string& body, const std::string& extra = "") {
        const std::string file = tmp / "body";
        // The body travels through a file because gzip data and bytes such as 0xff would not
        // survive a command line. The temporary stream closes at the end of this statement, so
        // everything is on disk before curl reads it.
        std::ofstream(file, std::ios::binary) << body;
        return curl("--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=AAAA' -H 'content-type: application/json' " +
                    extra + " --data-binary @" + file + " https://localhost:" + std::to_string(port) + "/api/rpc");
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};
    RelayPage page;
    remote::Remote remote;
    TempFolder tmp;
    // Chosen during member initialisation, so the constructor body can already pass it to the
    // server.
    std::uint16_t port = free_loopback_port();
};

TEST_F(RemoteRelay, AllowedCommandsReachThePageAndItsAnswerComesBack) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // With the echoing page, a 200 body shows the args after filtering: of "ui_theme", "providers"
    // and 3, only "ui_theme" gets through. Refused commands give 403 with a code, while a missing
    // cmd or text that isn't JSON gives 400.
    const Case cases[] = {
        {R"({"cmd":"card_list"})", 200, "null"},
        {R"({"cmd":"vode_list","args":{"cardId":"c"}})", 200, R"({"cardId":"c"})"},
        {R"({"cmd":"settings_get_many","args":{"keys":["ui_theme","providers",3]}})", 200, R"({"keys":["ui_theme"]})"},
        {R"({"cmd":"vault_lock"})", 403, R"({"code":"command","error":"This action is only available on the desktop."})"},
        {R"({"cmd":"settings_get"})", 403, R"({"code":"settings_key","error":"That setting can't be read or changed remotely."})"},
        {R"({"args":1})", 400, R"({"error":"bad request"})"},
        {"\xff", 400, R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        const auto r = rpc(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // A false flag turns the page's text into the error field of a JSON object.
    page.answer = [](const json&) { return std::pair{false, std::string("no such card")}; };
    EXPECT_EQ(rpc(R"({"cmd":"card_load"})").body, R"({"error":"no such card"})");
    // An empty successful answer becomes "null", so the client still receives valid JSON.
    page.answer = [](const json&) { return std::pair{true, std::string()}; };
    EXPECT_EQ(rpc(R"({"cmd":"card_load"})").body, "null");
    // This request has no cookie, and its body {} has no cmd either. The answer is "locked" and
    // not "bad request", so the gate decides before the body is judged.
    EXPECT_EQ(curl("--cacert " + (tmp / "remote/remote-cert.pem") + " --data '{}' https://localhost:" + std::to_string(port) + "/api/rpc")
                  .body,
              R"({"error":"locked"})");
}

TEST_F(RemoteRelay, AWriteMeetsTheDesktopsLeaseUntilTheLeaseIsTaken) {
    remote::lease_claim_local(remote, std::nullopt, std::string("c1"), core::now_secs());
    // cardJson is JSON text inside a JSON string, so the server has to parse it a second time to
    // find the id c1 and arrive at the lease key card:c1.
    const std::string save = json{{"cmd", "card_save"}, {"args", {{"cardJson", R"({"id":"c1"})"}}}}.dump();
    const auto refused = rpc(save);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"code":"busy","error":"This computer is editing right now.","holder":"This computer","key":"card:c1"})");
    EXPECT_EQ(rpc(R"({"cmd":"card_list"})").status, 200);  // reading still runs
    const auto taken = curl("--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=AAAA' --data '{\"key\":\"card:c1\"}' " +
                            "https://localhost:" + std::to_string(port) + "/api/lease/take");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(rpc(save).status, 200);
    // Nobody holds vode:v9, so this write gets the lease by itself, without a call to
    // /api/lease/take.
    const std::string other = json{{"cmd", "vode_delete"}, {"args", {{"id", "v9"}}}}.dump();
    EXPECT_EQ(rpc(other).status, 200);
    EXPECT_EQ(page.events().back().first, "remote://rpc");
    const auto events = page.events();
    // The lease event comes just before the rpc event, hence second from the end: the new holder
    // is announced before the command reaches the page.
    EXPECT_EQ(events[events.size() - 2].second, json({{"holder", "Phone A"}, {"key", "vode:v9"}}));
}

TEST_F(RemoteRelay, GzipBodiesInflateUpToTheLimit) {
    const std::string head = R"({"cmd":"card_list","args":")";
    // head ends inside an open string and is 27 bytes long. Adding limit - 29 fill bytes and the
    // two closing ones gives exactly the limit.
    const std::string exact = head + std::string(remote::kRemoteBodyLimit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), remote::kRemoteBodyLimit);
    // A short answer replaces the echo, which would otherwise send the whole filler back.
    page.answer = [](const json&) { return std::pair{true, std::string("1")}; };
    // The upper-case name shows that the coding is matched without regard to case.
    EXPECT_EQ(rpc(*remote::gzip_fast(exact), "-H 'content-encoding: GZIP'").status, 200);
    // One more fill byte makes limit + 1. The run of x packs down to far less than that, so the
    // 413 comes from the inflated size and not from the bytes sent.
    const std::string over = head + std::string(remote::kRemoteBodyLimit - head.size() - 1, 'x') + "\"}";
    const auto refused = rpc(*remote::gzip_fast(over), "-H 'content-encoding: gzip'");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"error":"too large"})");
    EXPECT_EQ(rpc(*remote::gzip_fast(R"({"cmd":"card_list"})"), "-H 'content-encoding: x-gzip'").status, 400);
    EXPECT_EQ(rpc("not gzip", "-H 'content-encoding: gzip'").body, R"({"error":"bad request"})");
}

TEST_F(RemoteRelay, LargeAnswersGoOutCompressed) {
    // The two sizes sit on either side of the threshold: kGzipFrom - 1 goes out plain and
    // kGzipFrom itself is compressed.
    for (const std::size_t size : {remote::kGzipFrom - 1, remote::kGzipFrom}) {
        std::string payload(size, 'y');
        // Quotes replace the first and last bytes, so the payload becomes a JSON string without
        // changing its size.
        payload.front() = payload.back() = '"';
        page.answer = [payload](const json&) { return std::pair{true, payload}; };
        // With -i curl puts the response headers into the output, which is why the search for
        // content-encoding looks in r.body.
        const auto r = rpc(R"({"cmd":"card_list"})", "-i -H 'accept-encoding: br, gzip;q=0'");
        EXPECT_EQ(r.body.find("content-encoding: gzip") != std::string::npos, size == remote::kGzipFrom) << size;
        // --compressed makes curl ask for compression and unpack the reply, so both sizes must
        // come back equal to payload.
        const auto plain = rpc(R"({"cmd":"card_list"})", "--compressed");
        EXPECT_EQ(plain.body, payload);
    }
}

TEST_F(RemoteRelay, AnUnansweredCallEndsIn503AndALateAnswerIsDropped) {
    std::string late;
    page.answer = [&late](const json& p) {
        // Keeps the request id for later use, as only the event carries it. Returning nullopt then
        // leaves the call without a reply.
        late = p["req"];
        return std::nullopt;
    };
    const auto r = rpc(R"({"cmd":"card_list"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"the desktop didn't answer"})");
    // By now the 503 has ended the call. Replying under its old id must be harmless and must not
    // bring the entry back into pending_rpcs.
    remote::remote_rpc_reply(remote, late, true, "1");
    EXPECT_TRUE(remote::current_shared(remote)->pending_rpcs.empty());
}

TEST(RemoteGzip, AcceptEncodingAndTheInflationCap) {
    struct Case {
        std::optional<std::string> header;
        bool want;
    };
    // A list item has to be gzip as a whole name, after trimming spaces and tabs and ignoring
    // case. A longer name such as x-gzip, the wildcard and a name with a control byte do not
    // count.
    const Case cases[] = {{"gzip", true},       {"br, GZip;q=0", true}, {" \tgzip ", true}, {"x-gzip", false},
                          {"*", false},         {"deflate", false},     {"gzip\x01", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        core::HttpRequest r;
        if (c.header) r.headers.emplace_back("accept-encoding", *c.header);
        EXPECT_EQ(remote::accepts_gzip(r), c.want) << c.header.value_or("<none>");
    }
    const std::string text(100000, 'z');
    const auto packed = remote::gzip_fast(text);
    ASSERT_TRUE(packed);
    EXPECT_EQ(remote::gunzip_capped(*packed, 1 << 20), text);
    // Reaching the cap is not a failure: the first 10 of the 100000 bytes come back.
    EXPECT_EQ(remote::gunzip_capped(*packed, 10)->size(), 10u);
    // A stream cut in half gives no value at all, even with room under the cap, so broken input
    // can be told apart from capped output.
    EXPECT_FALSE(remote::gunzip_capped(packed->substr(0, packed->size() / 2), 1 << 20));
}

}  // namespace
}  // namespace ovik::test
