// What the native provider route adds to a streamed completion: a loopback SSE fake sends
// 10,000 events, each stamped with its send time; the route's reply messages reach an
// in-process channel sink that notes when each event arrived. The baseline is a plain curl
// transfer of the same stream from the same server in the same run, its write callback noting
// arrivals the same way. Paced streams measure the latency per event (p50, p99 and the added
// p99, goal below 1 ms); an unpaced stream measures throughput. Prints
// "paced: p50 X us (direct Y), p99 X us (direct Y), added p99 Z us" and
// "burst: X events/s, direct Y events/s, ratio R".
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/openai_server.hpp"
#include "ipc/invocation.hpp"
#include "models/download_client.hpp"
#include "models/native_fetch.hpp"
#include "support/percentile.hpp"
#include "support/stamped_stream.hpp"

namespace {

using ovik::bench::Arrivals;
using ovik::bench::now_ns;
using ovik::bench::percentile;
using ovik::bench::stream_pair_runs;
using ovik::bench::StreamSummary;

using ovik::fakes::ChatStreamPlan;
using ovik::fakes::OpenAiServer;

constexpr int kEvents = 10'000;

// The page's side of the channel, in process: it notes the arrival before anything else.
class TimingSink : public ovik::ipc::ChannelSink {
public:
    Arrivals arrivals;
    bool send(std::uint64_t, const ovik::ipc::Json& message) override {
        const std::int64_t arrived = now_ns();
        if (message.at("t") != "data") return true;
        const auto bytes = ovik::core::base64_decode(message.at("b64").get_ref<const std::string&>());
        arrivals.take(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), arrived);
        return true;
    }
};

// The program's runtime and HTTP engine, as the route uses them.
struct Loop {
    ovik::core::Runtime rt;
    ovik::core::HttpEngine http{rt};
};

Arrivals via_native(const OpenAiServer& server) {
    static Loop loop;
    auto sink = std::make_shared<TimingSink>();
    const auto request = ovik::models::build_provider_request(
        server.base_url() + "/chat/completions", "POST",
        {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}}, R"({"stream":true})", false);
    loop.http.wait(ovik::models::native_fetch_stream(loop.http, request, ovik::ipc::Channel(1, sink), nullptr));
    return std::move(sink->arrivals);
}

Arrivals via_curl(const OpenAiServer& server) {
    Arrivals a;
    CURL* e = curl_easy_init();
    const std::string url = server.base_url() + "/chat/completions";
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer sk-test");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, R"({"stream":true})");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ovik::bench::arrivals_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    curl_easy_perform(e);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    return a;
}

StreamSummary g_paced, g_burst;

// One iteration streams the same plan twice, ours and direct, in alternating order.
void stream_pair(benchmark::State& state, StreamSummary& s, std::chrono::microseconds pacing) {
    OpenAiServer server;
    server.set_plan(ChatStreamPlan{.events = kEvents, .pacing = pacing, .stamp = true});
    stream_pair_runs(state, s, kEvents, [&] { return via_native(server); }, [&] { return via_curl(server); });
    state.counters["p50_us"] = percentile(s.ours, 0.50);
    state.counters["p99_us"] = percentile(s.ours, 0.99);
    state.counters["direct_p50_us"] = percentile(s.direct, 0.50);
    state.counters["direct_p99_us"] = percentile(s.direct, 0.99);
    state.counters["events_per_s"] = s.ours_events / s.ours_s;
    state.counters["direct_events_per_s"] = s.direct_events / s.direct_s;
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
        std::printf("paced: p50 %.1f us (direct %.1f), p99 %.1f us (direct %.1f), added p50 %.1f us, added p99 %.1f us, "
                    "p99 ratio %.2f\n",
                    p50, d50, p99, d99, p50 - d50, p99 - d99, d99 > 0 ? p99 / d99 : 0.0);
    }
    if (g_burst.ours_s > 0) {
        const double ours = g_burst.ours_events / g_burst.ours_s, direct = g_burst.direct_events / g_burst.direct_s;
        std::printf("burst: %.0f events/s, direct %.0f events/s, ratio %.2f\n", ours, direct, ours / direct);
    }
    benchmark::Shutdown();
    return 0;
}
