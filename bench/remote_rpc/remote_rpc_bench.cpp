// Relayed /api/rpc round trips on the real program: 8 paired phones (libcurl over TLS, one
// keep-alive connection each) send the same command as fast as it comes back; the page (8
// threads on one bridge connection) takes each remote://rpc, runs the command itself over the
// bridge and answers with remote_rpc_reply. The baseline, in the same run: the page invoking
// the same command over the same bridge from 8 threads. Prints
// "rpc round trips/s: relayed X, bridge Y, ratio R (goal >= 0.5)".
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovik::test::Json;

constexpr int kClients = 8;
constexpr int kCallsPerClient = 300;
constexpr int kRounds = 3;
const char* const kCommand = "card_list";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "remote_rpc: %s\n", what.c_str());
    std::exit(1);
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One phone: its own keep-alive connection and cookie jar, paired with the PIN.
struct Phone {
    CURL* e = curl_easy_init();
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    Phone(const std::string& base, const std::string& ca) {
        curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        if (get(base + "/api/session") != 200) fail("no session");
        if (post(base + "/api/pin", R"({"pin":"2468"})") != 200) fail("pairing failed: " + body);
    }
    ~Phone() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(e);
    }
    long get(const std::string& url) {
        body.clear();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    long post(const std::string& url, const std::string& data) {
        body.clear();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
        curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

template <class F>
double rate(F&& one_client) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) threads.emplace_back([&, c] { one_client(c); });
    for (auto& t : threads) t.join();
    return kClients * kCallsPerClient / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const fs::path home = ovik::test::make_temp_dir();
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app(home);
    auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    const auto port = ovik::test::free_loopback_port();
    if (!page->invoke("remote_start", {{"port", port}}, 60s).ok) fail("remote_start failed");
    if (!page->invoke("remote_set_pin", {{"pin", "2468"}}, 30s).ok) fail("remote_set_pin failed");
    const std::string base = "https://localhost:" + std::to_string(port);
    const std::string ca = (home / "data/vode.qel.desktop/remote/remote-cert.pem").string();
    std::vector<std::unique_ptr<Phone>> phones;
    for (int c = 0; c < kClients; ++c) phones.push_back(std::make_unique<Phone>(base, ca));

    // The page: each relayed call is run over the bridge and its outcome answered.
    std::atomic<bool> done{false};
    std::vector<std::thread> answering;
    for (int t = 0; t < kClients; ++t)
        answering.emplace_back([&] {
            while (!done) {
                Json event;
                try {
                    event = page->wait_event("remote://rpc", 200ms);
                } catch (const std::exception&) {
                    continue;
                }
                const auto r = page->invoke(event["cmd"].get<std::string>(), event["args"].is_null() ? Json::object() : event["args"]);
                page->invoke("remote_rpc_reply", {{"req", event["req"]}, {"ok", r.ok}, {"payload", r.ok ? r.value.dump() : r.error}});
            }
        });

    const std::string call = Json{{"cmd", kCommand}, {"args", Json::object()}}.dump();
    std::vector<double> relayed, bridged;
    for (int round = 0; round < kRounds; ++round) {
        relayed.push_back(rate([&](int c) {
            for (int i = 0; i < kCallsPerClient; ++i) {
                const long status = phones[c]->post(base + "/api/rpc", call);
                if (status != 200 && status != 400) fail("a relayed call answered " + std::to_string(status) + ": " + phones[c]->body);
            }
        }));
        bridged.push_back(rate([&](int) {
            for (int i = 0; i < kCallsPerClient; ++i) page->invoke(kCommand, Json::object());
        }));
    }
    done = true;
    for (auto& t : answering) t.join();
    phones.clear();
    page->invoke("remote_stop");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double r = median(relayed), b = median(bridged);
    std::printf("rpc round trips/s: relayed %.0f, bridge %.0f, ratio %.2f (goal >= 0.5)\n", r, b, r / b);
    curl_global_cleanup();
    return 0;
}
