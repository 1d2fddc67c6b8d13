// What a local-model detection costs beside the requests it makes: one detection against
// loopback fakes (LM Studio and Ollama each listing 500 models, KoboldCpp, 16 probe addresses)
// against the same 23 requests made side by side by a bare curl multi handle, bodies read whole,
// in the same run. Prints "detect: X ms, bare curl multi Y ms, ratio R (goal <= 1.3)".
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/http_server.hpp"
#include "fakes/ollama_server.hpp"
#include "models/download_client.hpp"
#include "models/local_apps/local_detect.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// BENCH_MODELS overrides the count, so BENCH_MODELS=50 makes both programs list 50 models. Text
// that is not a number becomes 0.
const std::size_t kModels = std::getenv("BENCH_MODELS") ? std::strtoul(std::getenv("BENCH_MODELS"), nullptr, 10) : 500;

struct Fakes {
    ovik::fakes::OllamaServer ollama;
    ovik::fakes::LmStudioServer lm;
    ovik::fakes::HttpServer kobold;
    std::vector<std::string> probes;

    Fakes() {
        // The three listings are built as text once, before any timing, so the servers only hand
        // out finished bodies.
        std::string tags = R"({"models":[)", ps = R"({"models":[)", native = R"({"models":[)";
        for (std::size_t i = 0; i < kModels; ++i) {
            const std::string n = "model-" + std::to_string(i) + ":8b";
            // The comma goes before every entry but the first, which keeps the JSON valid for any
            // count, including 0.
            tags += (i ? "," : "") + std::string(R"({"name":")") + n + R"(","size":5225376047,"digest":"abc"})";
            native += (i ? "," : "") + std::string(R"({"type":"llm","key":")") + n + R"(","display_name":"Model )" +
                      std::to_string(i) + R"(","size_bytes":4000000000,"max_context_length":131072,"loaded_instances":[]})";
        }
        ps += R"({"name":"model-1:8b","context_length":8192,"size_vram":3000000000}]})";
        tags += "]}";
        native += "]}";
        ollama.set("/api/version", {200, R"({"version":"0.12.3"})"});
        // This list is empty on purpose for the check in ours(): the full set of Ollama names is
        // served by /api/tags alone.
        ollama.set("/v1/models", {200, R"({"object":"list","data":[]})"});
        ollama.set("/api/tags", {200, tags});
        ollama.set("/api/ps", {200, ps});
        lm.set("/api/v1/models", {200, native});
        lm.set("/v1/models", {200, R"({"data":[]})"});
        // One wildcard route answers every GET with an empty object, which covers both /v1/models
        // and the 16 probe addresses.
        kobold.route("GET", "*", [](const ovik::fakes::ReceivedRequest&, ovik::fakes::HttpReply& r) { r.respond(200, "{}"); });
        for (int i = 0; i < 16; ++i) probes.push_back(kobold.url("/probe" + std::to_string(i)));
    }

    // Seven fixed addresses plus 16 probes make the 23 requests. The list has to mirror what a
    // detection asks for; if detection gains or loses a request, change it here or the ratio
    // compares unequal work.
    std::vector<std::string> urls() const {
        std::vector<std::string> u = {lm.root() + "/v1/models",     ollama.root() + "/v1/models",
                                      kobold.url("/v1/models"),      ollama.root() + "/api/version",
                                      ollama.root() + "/api/ps",     ollama.root() + "/api/tags",
                                      lm.root() + "/api/v1/models"};
        u.insert(u.end(), probes.begin(), probes.end());
        return u;
    }
};

// The engine is built on the runtime, so rt must stay the first member: it is constructed first
// and destroyed last.
struct Loop {
    ovik::core::Runtime rt;
    ovik::core::HttpEngine http{rt};
};

size_t sink(char*, size_t size, size_t count, void* user) {
    *static_cast<std::size_t*>(user) += size * count;
    // curl treats any other return value than the number of bytes it passed in as a write error
    // and aborts the transfer.
    return size * count;
}

// The time includes creating and cleaning up all handles. As the multi handle is new on each call,
// no connection is reused from the previous one.
double bare_multi(const std::vector<std::string>& urls) {
    const auto start = Clock::now();
    CURLM* m = curl_multi_init();
    std::vector<CURL*> easies;
    // Sized up front because curl keeps pointers to its elements; growing the vector later could
    // move them.
    std::vector<std::size_t> bytes(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
        // The star turns off any proxy set in the environment, so the loopback requests go direct.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 1500L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes[i]);
        curl_multi_add_handle(m, e);
        easies.push_back(e);
    }
    // Starts at 1 so that the loop body runs at least once; curl then overwrites it with the
    // number of unfinished transfers.
    int running = 1;
    while (running) {
        curl_multi_perform(m, &running);
        // Sleeps until a socket is active or 100 ms pass. It is skipped once nothing is running,
        // so no idle wait is added to the result.
        if (running) curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
    for (CURL* e : easies) {
        // Each easy handle leaves the multi handle before it is freed, and the multi handle goes
        // last, the order libcurl asks for.
        curl_multi_remove_handle(m, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(m);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times one whole detection, from filling in the options to checking the lists, on a runtime and
// engine that are kept between calls.
double ours(Loop& loop, const Fakes& f, const std::string& home) {
    const auto start = Clock::now();
    ovik::models::DetectOptions o;
    o.roots = {f.lm.root(), f.ollama.root(), f.kobold.base_url()};
    o.env.home = home;
    const auto r = loop.http.wait(ovik::models::local_models_detect(loop.http, f.probes, o));
    // Both programs must list every model. A short list is reported on stderr, but its time still
    // counts.
    if (r.ollama_models.size() != kModels || r.lmstudio_models.size() != kModels) std::fprintf(stderr, "incomplete detection\n");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double g_ours = 0, g_bare = 0;
int g_runs = 0;

}  // namespace

int main(int argc, char** argv) {
    ovik::models::curl_global_once();
    // The fakes, the loop and the home path are static so that the benchmark lambda can use them
    // without capturing anything.
    static Fakes fakes;
    static Loop loop;
    // An empty home: the disk scan finds nothing, as on a machine without the programs.
    static const std::string home = [] {
        // mkdtemp replaces the X characters in place, so the template must be a writable array. If
        // it fails, a fixed path stands in for the folder.
        char t[] = "/tmp/ovik-detect-bench-XXXXXX";
        return std::string(::mkdtemp(t) ? t : "/nonexistent");
    }();
    benchmark::RegisterBenchmark("detect_pair", [](benchmark::State& st) {
        // The order flips on every pass, so of the 40 iterations each side goes first in 20 and
        // neither always gains from running second.
        bool ours_first = true;
        for (auto _ : st) {
            double a = 0, b = 0;
            if (ours_first) {
                a = ours(loop, fakes, home);
                b = bare_multi(fakes.urls());
            } else {
                b = bare_multi(fakes.urls());
                a = ours(loop, fakes, home);
            }
            ours_first = !ours_first;
            g_ours += a;
            g_bare += b;
            ++g_runs;
        }
    })->Iterations(40)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // If a filter leaves the benchmark out, g_runs stays 0 and the divisions are skipped. The
    // ratio uses the sums directly: 120 ms against 100 ms in total gives 1.20.
    if (g_runs > 0)
        std::printf("detect: %.2f ms, bare curl multi %.2f ms, ratio %.2f (goal <= 1.3)\n", g_ours / g_runs,
                    g_bare / g_runs, g_ours / g_bare);
    benchmark::Shutdown();
    ::rmdir(home.c_str());
    return 0;
}
