// 100 sequential guest commands to a real host on loopback through the guest's pinned client,
// against the same requests over one kept-alive curl connection made in the same run (goal:
// at most 1.3x), and, for scale, the same commands each on a fresh pinned connection.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "multiplayer/guest/guest_http.hpp"
#include "multiplayer/guest/guest_state.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/host/secrets.hpp"
#include "support/recording_shell.hpp"

using namespace ovik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 100;
constexpr int kRounds = 5;
// Both roads send this same body, so the ratio compares connections and clients, not payloads.
constexpr const char* kBody = R"({"typing":false,"place":""})";
// Sent as it is by both clients, while the host's guest entry made in main holds only its hash.
const std::string kToken = "bench-guest-token";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The guest's road: guest_call through the engine, with the shared pinned client or without,
// one request after another in one coroutine on the runtime (as the commands run there).
core::Task<bool> guest_requests(core::HttpEngine& http, multiplayer::MpGuest& guest, std::string fp, std::string addr,
                                bool shared) {
    for (int i = 0; i < kRequests; ++i) {
        // Built afresh for each request because it is moved into guest_call below.
        multiplayer::GuestCall call;
        call.route = "/mp/typing";
        call.body = kBody;
        call.token = kToken;
        call.timeout = std::chrono::seconds(10);
        call.read_body = false;
        call.shared_client = shared;
        auto task = multiplayer::guest_call(http, guest.tunnels, fp, addr, std::move(call));
        const auto reply = co_await std::move(task);
        // Any 2xx status counts as success. The first failure ends the round, since a round with
        // failed requests would give a meaningless time.
        if (reply.failure || reply.status < 200 || reply.status > 299) {
            std::fprintf(stderr, "guest request failed: %s %ld\n", reply.failure.value_or("").c_str(), reply.status);
            co_return false;
        }
    }
    co_return true;
}

double guest_round(core::Runtime& rt, core::HttpEngine& http, multiplayer::MpGuest& guest, const std::string& fp,
                   const std::string& addr, bool shared) {
    const auto t0 = Clock::now();
    // Blocks the calling thread until the coroutine has finished, so this must not run on the
    // runtime's own io threads. The time includes one spawn and one future hand-off per round,
    // spread over its 100 requests.
    if (!boost::asio::co_spawn(rt.io_executor(), guest_requests(http, guest, fp, addr, shared), boost::asio::use_future).get())
        std::exit(1);
    return ms_since(t0);
}

// Reports every byte as taken: a smaller return value would make curl abort the transfer, and with
// no callback curl would write the replies to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The baseline: one curl handle, so one kept-alive TLS connection for every request.
double curl_round(CURL* easy, const std::string& url) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A header name with nothing after the colon tells curl to leave that header out, so no
    // request waits for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Setting this makes the request a POST. Curl keeps the pointer without copying the text,
    // which works because kBody lasts for the whole program.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // The option is read as a long through variable arguments, hence the cast.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    // Starts after the options are set, so only the transfers and their status checks are timed.
    const auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status < 200 || status > 299) {
            std::fprintf(stderr, "curl request failed (%ld)\n", status);
            std::exit(1);
        }
    }
    const double took = ms_since(t0);
    // The handle outlives this call, so it must let go of the header list before the list is
    // freed. The next round builds a new one.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return took;
}

}  // namespace

int main() {
    // Declared first and so destroyed last: env points at this runtime and at the sink, and the
    // host works on them until mp_stop.
    core::Runtime rt(core::RuntimeOptions{2, 2});
    test::RecordingShell sink;
    multiplayer::Mp mp;
    // The process id keeps runs going on at the same time out of each other's folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("guest-requests-bench-" + std::to_string(::getpid()));
    multiplayer::StartEnv env;
    env.host.runtime = &rt;
    env.host.events = &sink;
    env.folder = dir;
    auto st = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, env, 0, {}, {}, false, std::nullopt),
                                    boost::asio::use_future)
                  .get();
    auto host = multiplayer::mp_shared(mp);
    {
        // The guest is put straight into the host's list instead of joining, under the host's lock
        // because the host is already running on the runtime's threads.
        std::lock_guard lock(host->mu);
        host->guests.push_back({"g", multiplayer::secret_hash(kToken), {"G", "", "", {}, ""}});
    }
    const std::string addr = "127.0.0.1:" + std::to_string(st.port);
    {
        // The inner block destroys the engine and the guest's state before the host is stopped and
        // the runtime shut down.
        core::HttpEngine http(rt);
        multiplayer::MpGuest guest;
        CURL* easy = curl_easy_init();
        std::vector<double> pinned, kept, fresh;
        // Interleaved rounds after a warm-up of each, the best of each kept.
        guest_round(rt, http, guest, st.fingerprint, addr, true);
        curl_round(easy, "https://" + addr + "/mp/typing");
        for (int r = 0; r < kRounds; ++r) {
            // Each round times all three roads in turn, so a slow spell of the machine tends to
            // touch them all. The curl handle is reused across rounds, which is what keeps its
            // connection alive.
            pinned.push_back(guest_round(rt, http, guest, st.fingerprint, addr, true));
            kept.push_back(curl_round(easy, "https://" + addr + "/mp/typing"));
            fresh.push_back(guest_round(rt, http, guest, st.fingerprint, addr, false));
        }
        curl_easy_cleanup(easy);
        // The minimum is read without a check for an empty vector, so kRounds must stay at least
        // 1.
        const double p = *std::min_element(pinned.begin(), pinned.end());
        const double k = *std::min_element(kept.begin(), kept.end());
        const double f = *std::min_element(fresh.begin(), fresh.end());
        std::printf("%d sequential guest requests: pinned client %.2f ms (%.3f ms each); one kept-alive curl connection "
                    "%.2f ms (%.3f ms each); a fresh pinned connection each %.2f ms (%.3f ms each)\n",
                    kRequests, p, p / kRequests, k, k / kRequests, f, f / kRequests);
        // With 24 ms against 20 ms the ratio is 1.20 and prints "within", while 28 ms gives 1.40
        // and prints "over". The verdict is only printed: the exit code is 0 either way.
        std::printf("ratio pinned / kept-alive: %.2f (goal <= 1.3): %s; fresh / kept-alive: %.2f\n", p / k,
                    p / k <= 1.3 ? "within" : "over", f / k);
    }
    // The order matters: stopping the host needs the runtime still working, and the folder is
    // removed only once the host has been stopped.
    multiplayer::mp_stop(mp, rt);
    std::filesystem::remove_all(dir);
    rt.shutdown();
    return 0;
}
