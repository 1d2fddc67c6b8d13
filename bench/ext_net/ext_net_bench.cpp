// What the network broker adds to a request to a loopback local service: p50 and p99 of
// `ext_net_request` (rules read, decision, plan, pinned send on a fresh connection) against a
// direct curl of the same server on a fresh connection, interleaved in one run. Prints
// "broker p50/p99: ... ms, curl p50/p99: ... ms, added p99: X ms (goal < 2 ms)".
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "extensions/ext_fixture.hpp"
#include "extensions/net_broker.hpp"
#include "fakes/http_server.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "support/percentile.hpp"

namespace {

using ovik::bench::percentile;

namespace ext = ovik::extensions;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

int main() {
    ovik::test::ExtLibrary lib;
    lib.install(lib.package());
    ovik::test::ManualClock clock;
    ext::NetState net{clock, {}, {}};
    ovik::test::HttpLoop loop;
    ovik::fakes::HttpServer server;
    server.route("GET", "/ping", [](const ovik::fakes::ReceivedRequest&, ovik::fakes::HttpReply& r) { r.respond(200, "pong"); });
    ovik::storage::settings_write(lib.db, lib.v.vault, "ext_grants",
                                  json{{"chats", {{"c", {{"test.ext", json::object()}}}}}}.dump());
    ext::net_local(lib.db, "test.ext", "127.0.0.1", server.port(), true);
    ext::net_set_level(lib.db, net, "test.ext", ext::NetLevel::Allowed);
    const std::string url = server.url("/ping");
    const json request = {{"method", "GET"}, {"url", url}};

    auto broker = [&] {
        clock.advance(std::chrono::seconds(4));  // a token for every round
        const auto o = loop.run(ext::net_request(loop.http, lib.ext, lib.v.vault, lib.db, net, "test.ext", "c", {"vode:c"},
                                                 false, request));
        if (o["response"].is_null()) std::fprintf(stderr, "request failed: %s\n", o.dump().c_str());
    };
    auto direct = [&] {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_perform(e);
        curl_easy_cleanup(e);
    };
    std::vector<double> tb, td;
    broker();
    direct();
    for (int i = 0; i < 400; ++i) {
        const auto t0 = Clock::now();
        broker();
        const auto t1 = Clock::now();
        direct();
        const auto t2 = Clock::now();
        tb.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        td.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("broker p50/p99: %.3f/%.3f ms, curl p50/p99: %.3f/%.3f ms, added p99: %.3f ms (goal < 2 ms)\n",
                percentile(tb, 0.5), percentile(tb, 0.99), percentile(td, 0.5), percentile(td, 0.99), percentile(tb, 0.99) - percentile(td, 0.99));
    return 0;
}
