// What the phone server's provider proxy adds to a streamed completion: a loopback SSE fake
// sends 10,000 events, each stamped with its send time; a libcurl client plays the phone,
// posting the envelope over TLS to /api/provider-fetch (the desktop page, in process, answers
// the key question) and noting when each event arrives. The baseline is a plain curl transfer
// of the same stream from the same server in the same run, noted the same way. Paced streams
// measure the latency per event (p50, p99 and the added p99, goal below 2 ms); an unpaced
// stream measures throughput. Prints "paced: ..." and "burst: ..., ratio R".
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/openai_server.hpp"
#include "models/download_client.hpp"
#include "remote/lifecycle.hpp"
#include "remote/phone_server_fixture.hpp"
#include "remote/relay/relay.hpp"
#include "support/curl_tool.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"
#include "support/percentile.hpp"
#include "support/stamped_stream.hpp"

namespace {

using ovik::bench::Arrivals;
using ovik::bench::percentile;
using ovik::bench::stream_pair_runs;
using ovik::bench::StreamSummary;

using ovik::fakes::ChatStreamPlan;
using ovik::fakes::OpenAiServer;

constexpr int kEvents = 10'000;

// The desktop page: every key question is answered with the fake's key.
class KeyPage : public ovik::test::RecordingShell {
public:
    ovik::remote::Remote* remote = nullptr;
    ovik::core::Runtime* rt = nullptr;
    void emit(const std::string& event, const ovik::ipc::EventPayload& payload) override {
        if (event != "remote://rpc") return;
        rt->post_blocking([r = remote, req = payload["req"].get<std::string>()] { ovik::remote::remote_rpc_reply(*r, req, true, "sk-test"); });
    }
};

// The phone server, as the program runs it, with one paired and unlocked phone.
struct PhoneServer {
    ovik::core::Runtime rt;
    ovik::core::HttpEngine http{rt};
    KeyPage page;
    ovik::remote::Remote remote;
    ovik::test::TempFolder tmp;
    std::uint16_t port = ovik::test::free_loopback_port();
    PhoneServer() {
        page.remote = &remote;
        page.rt = &rt;
        auto env = ovik::test::phone_server_env(rt, page, tmp / "remote");
        env.http = &http;
        ovik::test::phone_server_start(remote, rt, std::move(env), port, "bench-phone", "Phone");
    }
    ~PhoneServer() {
        ovik::remote::remote_stop(remote);
        rt.shutdown();
    }
};

Arrivals transfer(const std::string& url, const std::vector<std::string>& header_lines, const std::string& body, const std::string& ca) {
    Arrivals a;
    CURL* e = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ovik::bench::arrivals_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_perform(e);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    return a;
}

Arrivals via_proxy(PhoneServer& phone, const OpenAiServer& server) {
    const std::string envelope = nlohmann::json{{"url", server.base_url() + "/chat/completions"},
                                                {"body", R"({"stream":true})"},
                                                {"headers", {{"Content-Type", "application/json"}}}}
                                     .dump();
    return transfer("https://localhost:" + std::to_string(phone.port) + "/api/provider-fetch",
                    {"Cookie: zc_device=bench-phone", "Content-Type: application/json"}, envelope, phone.tmp / "remote/remote-cert.pem");
}

Arrivals via_curl(const OpenAiServer& server) {
    return transfer(server.base_url() + "/chat/completions", {"Authorization: Bearer sk-test", "Content-Type: application/json"},
                    R"({"stream":true})", "");
}

StreamSummary g_paced, g_burst;

void stream_pair(benchmark::State& state, StreamSummary& s, std::chrono::microseconds pacing) {
    static PhoneServer phone;
    OpenAiServer server;
    server.set_plan(ChatStreamPlan{.events = kEvents, .pacing = pacing, .stamp = true});
    stream_pair_runs(state, s, kEvents, [&] { return via_proxy(phone, server); }, [&] { return via_curl(server); });
    state.counters["p50_us"] = percentile(s.ours, 0.50);
    state.counters["p99_us"] = percentile(s.ours, 0.99);
    state.counters["direct_p99_us"] = percentile(s.direct, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
    ovik::models::curl_global_once();
    benchmark::RegisterBenchmark("paced_100us", [](benchmark::State& st) { stream_pair(st, g_paced, std::chrono::microseconds(100)); })
        ->Iterations(4)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("burst", [](benchmark::State& st) { stream_pair(st, g_burst, std::chrono::microseconds(0)); })
        ->Iterations(6)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    if (!g_paced.ours.empty()) {
        const double p50 = percentile(g_paced.ours, 0.5), d50 = percentile(g_paced.direct, 0.5);
        const double p99 = percentile(g_paced.ours, 0.99), d99 = percentile(g_paced.direct, 0.99);
        std::printf("paced: p50 %.1f us (direct %.1f), p99 %.1f us (direct %.1f), added p50 %.1f us, added p99 %.1f us (goal < 2000)\n",
                    p50, d50, p99, d99, p50 - d50, p99 - d99);
    }
    if (g_burst.ours_s > 0) {
        const double ours = g_burst.ours_events / g_burst.ours_s, direct = g_burst.direct_events / g_burst.direct_s;
        std::printf("burst: %.0f events/s, direct %.0f events/s, ratio %.2f\n", ours, direct, ours / direct);
    }
    benchmark::Shutdown();
    return 0;
}
