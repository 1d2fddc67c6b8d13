// The access token's costs. (1) qel_access_token on a fresh token through the headless
// bridge, against the bridge's cheapest command in the same run (goal: ratio >= 0.6).
// (2) 8 concurrent callers naming the same stale token, on the loopback account service:
// the refresh requests sent (must be 1) and the callers' p99 latency against one direct
// request of the refresh route.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account/commands.hpp"
#include "account/handoff.hpp"
#include "account/lobby_join.hpp"
#include "account/qel_session.hpp"
#include "account/qel_token.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/account_service.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/state_registry.hpp"
#include "platform/headless_shell.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/bench_support.hpp"
#include "support/bridge_client.hpp"

namespace {

using ovik::test::BridgeClient;
using ovik::test::Json;
using namespace std::chrono;

// The bridge with the real dispatcher and the account commands on a real vault library.
struct Bridge {
    // Members are destroyed in reverse order, so the runtime, which http is built on, goes last.
    ovik::core::Runtime runtime;
    ovik::core::HttpEngine http{runtime};
    ovik::test::CardLibrary lib;
    ovik::account::QelSession session;
    ovik::account::HandoffState handoff{std::nullopt};
    ovik::account::LobbyJoinState lobby;
    ovik::ipc::CommandTable table;
    ovik::ipc::StateRegistry states;
    std::unique_ptr<ovik::ipc::Dispatcher> dispatcher;
    std::unique_ptr<ovik::platform::HeadlessShell> shell;
    std::thread thread;

    Bridge() {
        table.sync("bench_ping", [] { return true; });
        ovik::account::register_commands(table);
        states.manage(runtime);
        states.manage(http);
        states.manage(lib.v.vault);
        states.manage(lib.db);
        states.manage(session);
        states.manage(handoff);
        states.manage(lobby);
        dispatcher = std::make_unique<ovik::ipc::Dispatcher>(table, states, runtime);
        shell = std::make_unique<ovik::platform::HeadlessShell>(ovik::platform::HeadlessOptions{}, runtime);
        states.manage<ovik::platform::Shell>(*shell);
        // The handler keeps this pointer, so a Bridge must stay at one address while the shell
        // runs. It is set before start().
        shell->set_invoke_handler([this](ovik::ipc::Invocation inv) { return dispatcher->dispatch(std::move(inv)); });
        shell->start();
        shell->create_window({"main", "Qel Vevu", "index.html", 1100, 740, true, {}, {}, {720, 480}});
        // The shell runs on its own thread because the main thread plays the client.
        thread = std::thread([this] { shell->run(); });
    }
    ~Bridge() {
        // The exit comes first so that join() can return; the runtime is shut down only once the
        // shell's thread has ended.
        shell->exit(0);
        thread.join();
        runtime.shutdown();
    }
};

void round_trips(benchmark::State& state, BridgeClient& client, const char* cmd) {
    client.keep_log(false);
    for (auto _ : state) {
        const auto id = client.send_invoke(cmd, Json::object());
        // One request is in flight at a time. A message without an id reads as -1, so it is passed
        // over and the wait goes on for the reply to this request.
        benchmark::DoNotOptimize(client.wait_for([id](const Json& m) { return m.value("id", std::int64_t{-1}) == id; }));
    }
    // Gives the items_per_second counter that main compares. With UseRealTime the rate is over
    // wall time, which counts the waiting for replies.
    state.SetItemsProcessed(state.iterations());
}

// The new curl handle has no open connection to reuse, so the timed request includes connecting.
// The refresh token is issued before the clock starts.
double direct_refresh_ms(ovik::fakes::FakeAccountService& svc) {
    CURL* curl = curl_easy_init();
    const std::string url = svc.base_url() + "/api/auth/refresh";
    const std::string body = Json{{"refreshToken", svc.issue_refresh("bench@example.org")}}.dump();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so body must live until the request is done. Setting this
    // option also makes the request a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The plus turns the lambda into the plain function pointer that a variadic call needs.
    // Returning the full size tells libcurl the data was taken; a smaller number would abort the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const auto t0 = steady_clock::now();
    curl_easy_perform(curl);
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    ovik::fakes::FakeAccountService svc;
    svc.add_account("bench@example.org", "bench password");
    ::setenv("OVIK_ACCOUNT_API", svc.base_url().c_str(), 1);

    Bridge bridge;
    auto client = BridgeClient::ipc(bridge.shell->port(), bridge.shell->token());
    if (!client->invoke("qel_sign_in_password", {{"email", "bench@example.org"}, {"password", "bench password"}}).ok) {
        std::fprintf(stderr, "the sign-in on the fake failed\n");
        return 1;
    }
    benchmark::RegisterBenchmark("ping", [&](benchmark::State& st) { round_trips(st, *client, "bench_ping"); })
        ->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3)->UseRealTime();
    benchmark::RegisterBenchmark("access_token", [&](benchmark::State& st) { round_trips(st, *client, "qel_access_token"); })
        ->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3)->UseRealTime();
    ovik::bench::initialize_interleaved(argc, argv);
    // The figures are rates, so higher is better: 6,000 token trips against 10,000 pings a second
    // give 0.60.
    ovik::bench::RatioReporter reporter(ovik::bench::median_counter("items_per_second"), benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto token = reporter.figure("access_token");
    const auto ping = reporter.figure("ping");
    if (token && ping)
        std::printf("qel_access_token round trips/s: %.0f, cheapest command: %.0f, ratio: %.2f (goal >= 0.6)\n", *token, *ping,
                    *token / *ping);
    benchmark::Shutdown();

    // Eight callers with the same stale token, many times over.
    std::vector<double> latencies, direct;
    std::size_t most_refreshes = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // The token is the one stored at this moment, merely named as stale. It is read anew each
        // round because a refresh replaces it.
        const std::string stale = ovik::account::session_load(bridge.lib.v.vault, bridge.lib.db)->access;
        const std::size_t before = svc.count("/api/auth/refresh");
        std::vector<std::future<double>> callers;
        for (int i = 0; i < 8; ++i) {
            // The async policy gives each caller its own thread; a deferred one would run only at
            // get(), one after another.
            callers.push_back(std::async(std::launch::async, [&bridge, stale] {
                const auto t0 = steady_clock::now();
                // The coroutine takes its inputs as parameters, which are copied into its frame.
                // Captures would live in the temporary lambda, gone before the spawned task
                // finishes.
                auto task = [](Bridge* b, std::string stale) -> ovik::core::Task<std::string> {
                    ovik::account::AccountCtx c{b->runtime, b->http, b->lib.v.vault, b->lib.db, b->session,
                                                ovik::core::endpoints().account};
                    auto t = ovik::account::qel_access_token(c, stale);
                    co_return co_await std::move(t);
                }(&bridge, stale);
                boost::asio::co_spawn(bridge.runtime.io_executor(), std::move(task), boost::asio::use_future).get();
                return duration<double, std::milli>(steady_clock::now() - t0).count();
            }));
        }
        // Every caller has finished after this loop, so the count read next covers the whole
        // round.
        for (auto& f : callers) latencies.push_back(f.get());
        most_refreshes = std::max(most_refreshes, svc.count("/api/auth/refresh") - before);
        // This sends a refresh request of its own, so it must follow the count above.
        direct.push_back(direct_refresh_ms(svc));
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(direct.begin(), direct.end());
    // 40 rounds of 8 callers give 320 values, and 320 * 99 / 100 is index 316, with three slower
    // ones above it.
    const double p99 = latencies[latencies.size() * 99 / 100];
    const double base = direct[direct.size() / 2];
    std::printf("8 stale callers: at most %zu refresh request(s) per round (must be 1); p99 %.2f ms, direct request %.2f ms, "
                "ratio: %.2f\n",
                most_refreshes, p99, base, p99 / base);
    // Only the refresh count decides the exit status: 0 refreshes fails as 2 does, while the
    // timings are just printed.
    return most_refreshes == 1 ? 0 : 1;
}
