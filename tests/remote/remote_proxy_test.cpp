// The provider proxy, its relay buffers and reply pump, and the speech relay: the rules as
// tables, the buffers on their own, and the routes through curl against a running server with
// the test playing the desktop page and the OpenAI fake as the provider.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base64.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/openai_server.hpp"
#include "remote/lifecycle.hpp"
#include "remote/phone_server_fixture.hpp"
#include "remote/provider/provider_proxy.hpp"
#include "remote/relay/relay.hpp"
#include "remote/provider/relay_buffers.hpp"
#include "remote/relay/speech_relay.hpp"
#include "support/curl_tool.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kId(32, 'a');

TEST(RemoteProxyRules, RelayIdsEnvelopesAndReferences) {
    for (const std::string& ok : {std::string(32, 'a'), std::string(128, 'Z'), std::string(30, '0') + "-_"})
        EXPECT_TRUE(remote::relay_id_ok(ok)) << ok;
    for (const std::string& bad : {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + ".", std::string(31, 'a') + " "})
        EXPECT_FALSE(remote::relay_id_ok(bad)) << bad;

    struct Case {
        const char* text;
        bool valid;
    };
    const Case envelopes[] = {
        {R"({"url":"u","body":""})", true},
        {R"({"url":"u","body":"","extra":1,"extra":2})", true},  // unlisted keys are ignored
        {R"({"url":"u","body":"","reply":{"a":1,"a":2}})", true},  // only the envelope's own keys count
        {R"({"url":"u","body":"","url":"v"})", false},
        {R"({"url":"u"})", false},
        {R"({"body":""})", false},
        {R"({"url":"u","body":"","headers":{"a":1}})", false},
        {R"({"url":"u","body":"","method":5})", false},
        {R"({"url":"u","body":"","method":null,"resume_id":null,"auth_header":null})", true},
        {R"(["u",""])", false},
        {"not json", false},
    };
    for (const auto& c : envelopes) EXPECT_EQ(remote::provider_fetch_body(c.text).has_value(), c.valid) << c.text;
    EXPECT_FALSE(remote::provider_fetch_body(R"({"url":"u","body":"","reply":null})")->reply.has_value());
    // The reply nests as deep as the strict reader allows and no deeper.
    const auto deep_reply = [](int levels) {
        return R"({"url":"u","body":"","reply":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(remote::provider_fetch_body(deep_reply(127)).has_value());
    EXPECT_FALSE(remote::provider_fetch_body(deep_reply(128)).has_value());
    EXPECT_FALSE(remote::provider_fetch_body(deep_reply(100'000)).has_value());

    const Case refs[] = {
        {R"({"id":"x"})", true}, {R"({"id":"x","from":7})", true}, {R"({"id":"x","from":-1})", false},
        {R"({"id":"x","from":1.5})", false}, {R"({"from":1})", false}, {R"({"id":3})", false},
    };
    for (const auto& c : refs) EXPECT_EQ(remote::relay_ref(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(remote::relay_ref(R"({"id":"x","from":7})")->from, 7u);

    EXPECT_EQ(remote::provider_key_from("\"sk-1\""), "sk-1");
    EXPECT_EQ(remote::provider_key_from("sk-1"), "sk-1");
    EXPECT_EQ(remote::provider_key_from("\"null\""), "");
    EXPECT_EQ(remote::provider_key_from("null"), "");
    EXPECT_EQ(remote::proxied_content_type(std::string("text/event-stream; charset=utf-8")), "text/event-stream; charset=utf-8");
    EXPECT_EQ(remote::proxied_content_type(std::string("text/\x7f")), "application/json");
    EXPECT_EQ(remote::proxied_content_type(std::string("text/\xc3\xa9")), "application/json");
    EXPECT_EQ(remote::proxied_content_type(std::string()), "");
    EXPECT_EQ(remote::proxied_content_type(std::nullopt), "application/json");
}

TEST(RemoteProxyRules, SpeechAnswersDecodeStrictly) {
    const std::string audio = "RIFF\x01\x02wave";
    const std::string b64 = core::base64_encode({reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()});
    for (const std::string& payload : {b64, "\"" + b64 + "\"", "\"\"" + b64 + "\""}) {
        const auto r = remote::tts_audio_reply(payload);
        EXPECT_EQ(r.status, 200u) << payload;
        EXPECT_EQ(r.body, audio);
        EXPECT_EQ(r.headers, (std::vector<remote::Header>{{"content-type", "audio/wav"}, {"cache-control", "no-store"}}));
    }
    std::string unpadded = b64;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, b64);
    for (const std::string& bad : {unpadded, std::string("QUJD!"), std::string("QR==")}) {
        const auto r = remote::tts_audio_reply(bad);
        EXPECT_EQ(r.status, 502u) << bad;
        EXPECT_NE(json::parse(r.body).value("error", ""), "") << bad;
    }
}

std::string id_of(int i) { return std::string(31, 'b') + static_cast<char>('A' + i); }

TEST(RemoteRelayBuffers, EvictionTakesTheEarliestFinishedAndNeverAFillingOne) {
    remote::RelayBuffers b;
    std::vector<remote::RelayHandle> h;
    for (int i = 0; i < 16; ++i) h.push_back(*b.open(id_of(i), "t", 200, json(1), 100));
    EXPECT_FALSE(b.open(id_of(16), "t", 200, json(1), 100));  // all filling: no room
    EXPECT_FALSE(b.open(id_of(3), "t", 200, json(1), 100));   // already held
    b.finish(h[7], true, 120);
    b.finish(h[5], true, 110);
    ASSERT_TRUE(b.open(id_of(16), "t", 200, json(1), 130));
    EXPECT_EQ(b.resume(id_of(5), 0, 130).outcome, remote::RelayBuffers::Resume::Unknown);
    EXPECT_EQ(b.resume(id_of(7), 0, 130).outcome, remote::RelayBuffers::Resume::Ok);
    // The sweep: a finished buffer goes 900 s after its finish.
    EXPECT_EQ(b.resume(id_of(7), 0, 120 + 899).outcome, remote::RelayBuffers::Resume::Ok);
    EXPECT_EQ(b.resume(id_of(7), 0, 120 + 900).outcome, remote::RelayBuffers::Resume::Unknown);
    EXPECT_EQ(b.resume(id_of(0), 0, 100000).outcome, remote::RelayBuffers::Resume::Ok);  // filling: never swept
}

TEST(RemoteRelayBuffers, TheSizeCapEndsTheBufferWithoutItsTag) {
    remote::RelayBuffers b;
    const auto h = *b.open(kId, "t", 200, json{{"vode", "v1"}}, 10);
    const std::string big(remote::kRelayMaxBytes - 1, 'x');
    EXPECT_EQ(b.append(h, big, 10), remote::RelayBuffers::Append::Continue);
    EXPECT_EQ(b.append(h, "y", 10), remote::RelayBuffers::Append::Continue);  // exactly 16 MiB fits
    EXPECT_EQ(b.append(h, "z", 11), remote::RelayBuffers::Append::OverCap);
    EXPECT_EQ(b.append(h, "z", 11), remote::RelayBuffers::Append::Gone);
    EXPECT_FALSE(b.claim_for_save(h, 1000));  // the tag went with the cap
    auto read = b.read(h, remote::kRelayMaxBytes, nullptr);
    EXPECT_EQ(read.kind, remote::RelayBuffers::Read::End);
}

TEST(RemoteRelayBuffers, AReleasedIdOpenedAgainIsANewBuffer) {
    remote::RelayBuffers b;
    const auto old = *b.open(kId, "t", 200, json(1), 10);
    b.append(old, "old", 10);
    b.release(kId);
    EXPECT_EQ(b.read(old, 0, nullptr).kind, remote::RelayBuffers::Read::Gone);
    const auto fresh = *b.open(kId, "t", 200, json(1), 10);
    EXPECT_EQ(b.append(old, "stale", 10), remote::RelayBuffers::Append::Gone);  // the old pump stops
    b.finish(old, true, 10);
    EXPECT_EQ(b.read(old, 0, nullptr).kind, remote::RelayBuffers::Read::Gone);
    EXPECT_EQ(b.read(fresh, 0, nullptr).kind, remote::RelayBuffers::Read::Wait);  // untouched, still filling
}

TEST(RemoteRelayBuffers, OnlyACompleteTaggedSuccessIsClaimedAndOnlyAfterTheGrace) {
    remote::RelayBuffers b;
    struct Case {
        unsigned status;
        bool tag;
        bool ok;
        std::uint64_t at;
        bool claimed;
    };
    const Case cases[] = {
        {200, true, true, 160, true},  {200, true, true, 159, false}, {200, true, true, 50, false},  // clock went back
        {200, false, true, 160, false}, {200, true, false, 160, false}, {299, true, true, 160, true},
        {300, true, true, 160, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto h = *b.open(id_of(i++), "t", c.status, c.tag ? std::optional<json>(json("tag")) : std::nullopt, 100);
        b.append(h, "abc", 100);
        b.finish(h, c.ok, 100);
        const auto claim = b.claim_for_save(h, c.at);
        EXPECT_EQ(claim.has_value(), c.claimed) << c.status << c.tag << c.ok << c.at;
        if (claim) {
            EXPECT_EQ(claim->first, json("tag"));
            EXPECT_EQ(claim->second, "abc");
            EXPECT_FALSE(b.claim_for_save(h, c.at));  // once
            b.release(h.id);                           // the desktop is saving: kept
            EXPECT_EQ(b.resume(h.id, 0, c.at).outcome, remote::RelayBuffers::Resume::Saved);
            b.save_result(h, false);  // a failed save leaves it resumable
            EXPECT_EQ(b.resume(h.id, 0, c.at).outcome, remote::RelayBuffers::Resume::Ok);
        }
        b.release(h.id);
    }
}

// The desktop page: a provider's key for the fake's addresses, speech, and reply saves.
class Page : public RecordingShell {
public:
    remote::Remote* remote = nullptr;
    core::Runtime* rt = nullptr;
    std::function<std::optional<std::pair<bool, std::string>>(const std::string& cmd, const json& args)> answer;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        RecordingShell::emit(event, payload);
        if (event != "remote://rpc" || !answer) return;
        auto reply = answer(payload["cmd"].get<std::string>(), payload["args"]);
        if (!reply) return;
        rt->post_blocking([r = remote, req = payload["req"].get<std::string>(), reply = *reply] {
            remote::remote_rpc_reply(*r, req, reply.first, reply.second);
        });
    }
    std::vector<json> calls(const std::string& cmd) const {
        std::vector<json> out;
        for (const auto& [name, p] : events())
            if (name == "remote://rpc" && p["cmd"] == cmd) out.push_back(p["args"]);
        return out;
    }
};

class RemoteProxy : public ::testing::Test {
protected:
    RemoteProxy() {
        page.remote = &remote;
        page.rt = &rt;
        page.answer = [this](const std::string& cmd, const json& args) -> std::optional<std::pair<bool, std::string>> {
            if (cmd == "__provider_secret_for_url") {
                if (args["url"].get<std::string>().rfind(provider.origin(), 0) != 0) return std::pair{false, std::string()};
                return std::pair{true, key};
            }
            if (cmd == "__remote_reply_save") return std::pair{true, std::string(R"({"appended":true})")};
            return std::nullopt;
        };
        auto env = phone_server_env(rt, page, tmp / "remote");
        env.http = &http;
        env.shared.clock = &clock;
        env.relay.speech = 1s;
        env.relay.key = 2s;
        env.relay.save = 1s;
        env.relay.save_grace = 1500ms;
        phone_server_start(remote, rt, std::move(env), port);
    }
    ~RemoteProxy() override {
        remote::remote_stop(remote);
        rt.shutdown();
    }
    std::string curl_args(const std::string& path, const std::string& body) {
        const std::string file = tmp / ("body" + std::to_string(++bodies));
        std::ofstream(file, std::ios::binary) << body;
        return "--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=AAAA' --data-binary @" + file +
               " https://localhost:" + std::to_string(port) + path;
    }
    CurlResult post(const std::string& path, const std::string& body, const std::string& extra = "") {
        return curl(extra + " " + curl_args(path, body));
    }
    std::string envelope(json extra = json::object()) {
        json e{{"url", provider.base_url() + "/chat/completions"},
               {"body", R"({"stream":true})"},
               {"headers", {{"Authorization", "Bearer phone"}, {"X-Api-Key", "phone"}, {"content-type", "application/json"}}}};
        e.update(extra);
        return e.dump();
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};
    core::HttpEngine http{rt};
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}};
    Page page;
    remote::Remote remote;
    fakes::OpenAiServer provider;
    std::string key = "\"sk-test\"";
    TempFolder tmp;
    int bodies = 0;
    std::uint16_t port = free_loopback_port();
};

TEST_F(RemoteProxy, TheDesktopsKeyReplacesThePhonesCredentials) {
    const auto r = post("/api/provider-fetch", envelope(), "-D " + (tmp / "head"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fakes::OpenAiServer::stream_body(3));
    std::ifstream head_file(tmp / "head");
    const std::string head((std::istreambuf_iterator<char>(head_file)), {});
    EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-store\r"), std::string::npos) << head;
    EXPECT_EQ(head.find("pragma"), std::string::npos) << head;
    auto seen = provider.requests().back();
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.header("x-api-key"), std::nullopt);
    EXPECT_EQ(seen.header("user-agent").value_or("").rfind("qel-vode/", 0), 0u);

    post("/api/provider-fetch", envelope({{"auth_header", "X-API-KEY"}}));
    seen = provider.requests().back();
    EXPECT_EQ(seen.header("x-api-key"), "sk-test");
    EXPECT_EQ(seen.header("authorization"), std::nullopt);

    key = "null";  // a provider without a key: no credential header at all
    EXPECT_EQ(post("/api/provider-fetch", envelope()).status, 401);
    seen = provider.requests().back();
    EXPECT_EQ(seen.header("authorization"), std::nullopt);
    EXPECT_EQ(seen.header("x-api-key"), std::nullopt);

    key = "sk-test";
    post("/api/provider-fetch", envelope({{"method", "get"}, {"url", provider.base_url() + "/models"}}));
    seen = provider.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
}

TEST_F(RemoteProxy, RefusalsInTheirOrder) {
    struct Case {
        std::string path, body, cookie;
        int status;
        std::string reply;
    };
    const std::string not_ours = json{{"url", "http://127.0.0.1:1/x"}, {"body", ""}}.dump();
    const Case cases[] = {
        {"/api/provider-fetch", envelope(), "BBBB", 401, R"({"error":"locked"})"},
        {"/api/provider-fetch", R"({"url":"x"})", "AAAA", 400, R"({"error":"bad request"})"},
        {"/api/provider-fetch", not_ours, "AAAA", 403, R"({"error":"That address isn't one of your configured providers."})"},
        {"/api/provider-fetch/resume", R"({"id":"x","from":-1})", "AAAA", 400, R"({"error":"bad request"})"},
        {"/api/provider-fetch/resume", R"({"id":"x"})", "AAAA", 404, R"({"state":"unknown"})"},
        {"/api/provider-fetch/release", R"({"id":"x"})", "AAAA", 204, ""},
        {"/api/provider-fetch/release", R"({"from":1})", "AAAA", 400, ""},
        {"/api/tts", R"({"text":"hi"})", "BBBB", 401, R"({"error":"locked"})"},
        {"/api/tts", "{", "AAAA", 400, R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        const std::string file = tmp / "refusal";
        std::ofstream(file, std::ios::binary) << c.body;
        const auto r = curl("--cacert " + (tmp / "remote/remote-cert.pem") + " -H 'Cookie: zc_device=" + c.cookie +
                            "' --data-binary @" + file + " https://localhost:" + std::to_string(port) + c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    }
    // A provider that cannot be reached: the client's description.
    page.answer = [](const std::string&, const json&) { return std::pair{true, std::string()}; };
    const auto unreachable = post("/api/provider-fetch", not_ours);
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_EQ(unreachable.body, R"x({"error":"error sending request for url (http://127.0.0.1:1/x)"})x");
    // A page that gives no answer about the key.
    page.answer = nullptr;
    EXPECT_EQ(post("/api/provider-fetch", envelope()).status, 403);
}

TEST_F(RemoteProxy, ABufferedReplyResumesFromAnOffsetUntilReleased) {
    const std::string all = fakes::OpenAiServer::stream_body(3);
    const auto first = post("/api/provider-fetch", envelope({{"resume_id", kId}, {"reply", {{"vode", "v1"}}}}));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, all);
    const auto from10 = post("/api/provider-fetch/resume", json{{"id", kId}, {"from", 10}}.dump());
    EXPECT_EQ(from10.status, 200);
    EXPECT_EQ(from10.body, all.substr(10));
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}, {"from", all.size()}}.dump()).body, "");
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}, {"from", all.size() + 1}}.dump()).body, R"({"error":"bad offset"})");
    // The same id again while held: streamed directly, the first buffer untouched.
    const auto direct = post("/api/provider-fetch", envelope({{"resume_id", kId}, {"body", R"({"stream":false})"}}));
    EXPECT_NE(direct.body.find("chatcmpl-fake"), std::string::npos) << direct.body;
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}}.dump()).body, all);
    EXPECT_EQ(post("/api/provider-fetch/release", json{{"id", kId}}.dump()).status, 204);
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}}.dump()).status, 404);
    std::this_thread::sleep_for(1700ms);  // past the save grace: nothing released is saved
    EXPECT_TRUE(page.calls("__remote_reply_save").empty());

    // A refusal from the provider, or an id too short, is never buffered.
    provider.set_rate_limited(true);
    EXPECT_EQ(post("/api/provider-fetch", envelope({{"resume_id", kId}})).status, 429);
    provider.set_rate_limited(false);
    EXPECT_EQ(post("/api/provider-fetch", envelope({{"resume_id", kId.substr(1)}})).body, all);
    for (const auto& id : {kId, kId.substr(1)}) EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", id}}.dump()).status, 404);
}

TEST_F(RemoteProxy, AnUnreleasedReplyIsSavedByThePageOnceAndThenRefusesResume) {
    const std::string all = fakes::OpenAiServer::stream_body(3);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(post("/api/provider-fetch", envelope({{"resume_id", kId}, {"reply", {{"vode", "v1"}}}})).body, all);
    clock.advance(std::chrono::seconds(60));
    for (int i = 0; i < 100 && page.calls("__remote_reply_save").empty(); ++i) std::this_thread::sleep_for(50ms);
    const auto saves = page.calls("__remote_reply_save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (json{{"reply", {{"vode", "v1"}}}, {"body", all}}));
    for (int i = 0; i < 100 && post("/api/provider-fetch/resume", json{{"id", kId}}.dump()).status != 409; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}}.dump()).body, R"({"state":"saved"})");
    EXPECT_EQ(post("/api/provider-fetch/release", json{{"id", kId}}.dump()).status, 204);
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", kId}}.dump()).status, 409);  // release changed nothing

    // A page that does not answer the save leaves the reply resumable; one without a tag is never saved.
    page.answer = [inner = page.answer](const std::string& cmd, const json& args) -> std::optional<std::pair<bool, std::string>> {
        if (cmd == "__remote_reply_save") return std::nullopt;
        return inner(cmd, args);
    };
    const std::string other(32, 'c'), untagged(32, 'd');
    post("/api/provider-fetch", envelope({{"resume_id", other}, {"reply", 1}}));
    post("/api/provider-fetch", envelope({{"resume_id", untagged}}));
    clock.advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(5000ms);  // past the grace and the save's time limit, with room
    EXPECT_EQ(page.calls("__remote_reply_save").size(), 2u);  // the first, and the unanswered one
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", other}}.dump()).body, all);
    EXPECT_EQ(post("/api/provider-fetch/resume", json{{"id", untagged}}.dump()).body, all);
}

// Runs curl in the background with its body going to a file as it arrives.
struct BackgroundCurl {
    std::string out;
    std::future<int> result;  // curl's exit status
    BackgroundCurl(const std::string& args, std::string file) : out(std::move(file)) {
        result = std::async(std::launch::async, [args, o = out] {
            return std::system(("curl -s -N --max-time 60 -o " + o + " " + args + " >/dev/null 2>&1").c_str());
        });
    }
    std::string so_far() const {
        std::ifstream f(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};

TEST_F(RemoteProxy, AReaderWaitsForThePumpAndAReleaseCutsIt) {
    provider.set_plan({.events = 3, .hold_after = 1});
    const std::string first_event = fakes::OpenAiServer::event_text(0);
    {
        BackgroundCurl phone(curl_args("/api/provider-fetch", envelope({{"resume_id", kId}})), tmp / "out1");
        for (int i = 0; i < 200 && phone.so_far() != first_event; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(phone.so_far(), first_event);
        provider.release();  // the rest reaches the waiting reader
        EXPECT_EQ(phone.result.get(), 0);
        EXPECT_EQ(phone.so_far(), fakes::OpenAiServer::stream_body(3));
    }
    ASSERT_EQ(provider.wait_stream_end(10s), 3);
    const std::string other(32, 'e');
    provider.set_plan({.events = 50, .pacing = 100ms});
    BackgroundCurl phone(curl_args("/api/provider-fetch", envelope({{"resume_id", other}})), tmp / "out2");
    for (int i = 0; i < 200 && phone.so_far().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(post("/api/provider-fetch/release", json{{"id", other}}.dump()).status, 204);
    EXPECT_NE(phone.result.get(), 0);  // cut before the end
    EXPECT_NE(phone.so_far(), fakes::OpenAiServer::stream_body(50));
    const auto sent = provider.wait_stream_end(10s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_LT(*sent, 50);  // the pump stopped reading
}

TEST_F(RemoteProxy, SpeechComesBackAsAudio) {
    const std::string audio = std::string("RIFF") + std::string(3, '\0') + "WAVE";
    const std::string b64 = core::base64_encode({reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()});
    page.answer = [&](const std::string& cmd, const json& args) -> std::optional<std::pair<bool, std::string>> {
        if (cmd != "__tts_synth") return std::nullopt;
        if (args == "fail") return std::pair{false, std::string("no voice")};
        if (args == "empty") return std::pair{true, std::string()};
        if (args == "silent") return std::nullopt;
        return std::pair{true, "\"" + b64 + "\""};
    };
    const auto r = post("/api/tts", R"({"text":"hi","settings":{}})", "-D " + (tmp / "head"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, audio);
    std::ifstream head_file(tmp / "head");
    const std::string head((std::istreambuf_iterator<char>(head_file)), {});
    EXPECT_NE(head.find("content-type: audio/wav"), std::string::npos) << head;
    EXPECT_EQ(head.find("pragma"), std::string::npos) << head;
    EXPECT_EQ(page.calls("__tts_synth").front(), (json{{"text", "hi"}, {"settings", json::object()}}));
    struct Case {
        const char* body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {R"("fail")", 400, R"({"error":"no voice"})"},
        {R"("empty")", 503, R"({"error":"the desktop didn't answer"})"},
        {R"("silent")", 503, R"({"error":"the desktop didn't answer"})"},
    };
    for (const auto& c : cases) {
        const auto got = post("/api/tts", c.body);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_EQ(got.body, c.reply) << c.body;
    }
}

}  // namespace
}  // namespace ovik::test
