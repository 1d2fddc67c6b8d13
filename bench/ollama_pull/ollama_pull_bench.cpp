// What a model pull costs per progress line: 200,000 progress lines from the loopback Ollama
// fake relayed to the page (the bridge's own channel sink making each line's frame, counted
// where the socket would take it), against a raw curl read of the same stream (its write
// callback counting lines) in the same run. The two alternate, round by round, so a load that
// comes and goes weighs on both alike; each round's ratio is ours against the raw read beside
// it, and the median of the rounds is the figure. Prints
// "pull: X lines/s, raw curl Y lines/s (medians), ratio R, median of N interleaved rounds (goal >= 0.5)".
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/ollama_server.hpp"
#include "ipc/invocation.hpp"
#include "models/download_client.hpp"
#include "models/local_apps/ollama_pull.hpp"
#include "platform/bridge_protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 200'000;

ovik::fakes::PullPlan plan() {
    ovik::fakes::PullPlan p;
    p.pause = std::chrono::milliseconds(0);
    std::string piece;
    for (int i = 0; i < kLines - 1; ++i) {
        piece += R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a0746a1ec1a","total":2019377376,"completed":)" +
                 std::to_string(i * 10000) + "}\n";
        if (piece.size() >= 256 * 1024) p.pieces.push_back(std::exchange(piece, {}));
    }
    piece += "{\"status\":\"success\"}\n";
    p.pieces.push_back(piece);
    return p;
}

// The page's web view: the frames the bridge makes for it, counted; the last one kept.
class CountingPeer : public ovik::platform::bridge::IpcPeer {
public:
    std::atomic<int> frames{0};
    ovik::platform::bridge::Frame last;
    const std::string& label() const override { return name_; }
    void send(ovik::platform::bridge::Frame frame) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        last = std::move(frame);
    }
    void close() override {}

private:
    std::string name_ = "main";
};

// The channel the page opened with its pull call, as the bridge hands it to the command.
ovik::ipc::Channel page_channel(const std::shared_ptr<CountingPeer>& peer, const std::shared_ptr<int>& owner) {
    std::shared_ptr<ovik::ipc::ChannelSink> sink;
    const ovik::platform::bridge::PageContext context{owner, [&](ovik::ipc::Invocation inv) {
                                                          sink = inv.channels;
                                                          return true;
                                                      }};
    ovik::platform::bridge::handle_page_message(
        context, peer, R"({"t":"invoke","id":1,"cmd":"ollama_pull","args":{"onEvent":{"__channel":1}}})");
    return ovik::ipc::Channel(1, sink);
}

struct Loop {
    ovik::core::Runtime rt;
    ovik::core::HttpEngine http{rt};
};

size_t count_lines(char* data, size_t size, size_t n, void* user) {
    int& lines = *static_cast<int*>(user);
    for (size_t i = 0; i < size * n; ++i) lines += data[i] == '\n';
    return size * n;
}

double raw_curl(const ovik::fakes::OllamaServer& s) {
    const auto start = Clock::now();
    int lines = 0;
    CURL* e = curl_easy_init();
    const std::string url = s.root() + "/api/pull";
    curl_slist* h = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, R"({"model":"m","stream":true})");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count_lines);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &lines);
    curl_easy_perform(e);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    if (lines != kLines) std::fprintf(stderr, "raw read saw %d lines\n", lines);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ours(Loop& loop, const ovik::fakes::OllamaServer& s) {
    const auto start = Clock::now();
    auto peer = std::make_shared<CountingPeer>();
    const auto owner = std::make_shared<int>(0);
    ovik::models::PullOptions o;
    o.root = s.root();
    const bool done = loop.http.wait(ovik::models::ollama_pull_stream(loop.http, "m", page_channel(peer, owner), {}, o));
    if (!done || peer->frames.load() != kLines ||
        peer->last.view() != R"({"t":"channel","channel":1,"message":{"status":"success"}})")
        std::fprintf(stderr, "the pull relayed %d lines\n", peer->frames.load());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Round {
    double ours = 0, raw = 0;  // seconds
};
std::vector<Round> g_rounds;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    ovik::models::curl_global_once();
    static ovik::fakes::OllamaServer server;
    server.set_pull(plan());
    static Loop loop;
    benchmark::RegisterBenchmark("pull_pair", [](benchmark::State& st) {
        bool ours_first = true;
        for (auto _ : st) {
            Round r;
            if (ours_first) {
                r.ours = ours(loop, server);
                r.raw = raw_curl(server);
            } else {
                r.raw = raw_curl(server);
                r.ours = ours(loop, server);
            }
            ours_first = !ours_first;
            g_rounds.push_back(r);
        }
    })->Iterations(7)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!g_rounds.empty()) {
        std::vector<double> ours_rates, raw_rates, ratios;
        for (const auto& r : g_rounds) {
            ours_rates.push_back(kLines / r.ours);
            raw_rates.push_back(kLines / r.raw);
            ratios.push_back(r.raw / r.ours);  // our rate over the raw read's in the same round
        }
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("pull: %.0f lines/s, raw curl %.0f lines/s (medians), ratio %.3f (rounds %.3f-%.3f), "
                    "median of %zu interleaved rounds (goal >= 0.5)\n",
                    median(ours_rates), median(raw_rates), median(ratios), *lo, *hi, g_rounds.size());
    }
    benchmark::Shutdown();
    return 0;
}
