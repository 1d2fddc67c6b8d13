// The local HTTP API under load.
//   1. GET /v1/status from 16 keep-alive loopback clients, requests per second, against a bare
//      Beast server answering the same bytes on the same runtime, in the same run (goal >= 0.8).
//   2. On the real program: a report's whole round trip (POST, the page's event, take, reply,
//      the tool's answer), p99, against a bridge invoke round trip in the same run (goal <= 3x).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/runtime.hpp"
#include "models/local_api/local_api.hpp"
#include "support/bridge_client.hpp"
#include "support/curl_tool.hpp"
#include "support/program.hpp"
#include "support/percentile.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovik::test::Json;

namespace {

using ovik::bench::percentile;

// One call of status_rate sends 16 x 1,500 = 24,000 requests.
constexpr int kClients = 16;
constexpr int kRequestsPerClient = 1500;
constexpr int kRounds = 3;
constexpr int kSamples = 300;

// Ends the process with status 1. Being noreturn, it lets callers carry on as if the checked
// condition held.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "local_api: %s\n", why.c_str());
    std::exit(1);
}

// The baseline: one coroutine per connection on the same runtime, the same answer bytes.
asio::awaitable<void> bare_connection(tcp::socket socket, http::response<http::string_body> canned) {
    beast::tcp_stream stream(std::move(socket));
    // The buffer lives as long as the connection, since a read may pull in bytes beyond the
    // current request and the next read needs them.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::empty_body> req;
        // as_tuple returns the error as a value instead of throwing, so a client that hangs up
        // simply ends this coroutine.
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Each answer is a fresh copy because keep_alive changes its headers. The cost of copying
        // is part of the baseline.
        auto res = canned;
        res.keep_alive(req.keep_alive());
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

// Accepts until the acceptor is closed. The acceptor is held by reference, so it must outlive this
// coroutine.
asio::awaitable<void> bare_server(ovik::core::Runtime& rt, tcp::acceptor& acceptor, http::response<http::string_body> canned) {
    for (;;) {
        // A strand per connection keeps that connection's handlers in order while different
        // connections can run in parallel on the runtime's threads.
        auto strand = rt.make_strand();
        auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(strand, bare_connection(std::move(socket), canned), asio::detached);
    }
}

// Requests per second of 16 keep-alive clients, each sending its requests one after another.
double status_rate(std::uint16_t port, const std::string& token) {
    // The clients get their own io_context, run by two threads: this one and the one started
    // below. The failure count is atomic for that reason.
    asio::io_context ioc;
    std::atomic<int> failures{0};
    // The coroutines reach ioc, failures, port and token through this lambda object, so it has to
    // stay alive until both run() calls have returned.
    auto client = [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(ioc);
        co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::empty_body> req{http::verb::get, "/v1/status", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::authorization, "Bearer " + token);
        for (int i = 0; i < kRequestsPerClient; ++i) {
            co_await http::async_write(stream, req, asio::use_awaitable);
            http::response<http::string_body> res;
            co_await http::async_read(stream, buffer, res, asio::use_awaitable);
            if (res.result_int() != 200) ++failures;
        }
    };
    // Nothing runs until ioc.run() is called, so the clock started on the next line also covers
    // connecting.
    for (int i = 0; i < kClients; ++i) asio::co_spawn(ioc, client(), asio::detached);
    const auto start = Clock::now();
    std::thread second([&] { ioc.run(); });
    ioc.run();
    second.join();
    // Both threads have finished here, so the time covers every client. If the 24,000 requests
    // took 2 seconds, the rate is 12,000 per second.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0) fail("status answered other than 200");
    return kClients * kRequestsPerClient / secs;
}

void status_throughput() {
    ovik::core::Runtime rt;
    ovik::models::LocalApi api(rt);
    const ovik::models::LocalApiConfig config{true, ovik::test::free_loopback_port(), ovik::models::local_api_token_new(),
                                              false, 10};
    // The test reads inverted: a result that counts as true is the failure.
    if (api.rebind(config, [] { return true; }, [](const nlohmann::json&) {})) fail("the listener did not start");

    // Port 0 lets the system choose a free port, which is read back on the next line for the
    // clients.
    tcp::acceptor acceptor(rt.io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t bare_port = acceptor.local_endpoint().port();
    const auto status = ovik::models::local_api_status_response();
    http::response<http::string_body> canned{http::status::ok, 11};
    // The headers and body come from the real status answer, so both servers send the same
    // content. insert adds fields without replacing earlier ones of the same name.
    for (const auto& [name, value] : status.headers) canned.insert(name, value);
    canned.body() = status.body;
    rt.spawn("bare server", bare_server(rt, acceptor, std::move(canned)));

    std::vector<double> ours, bare;
    // The two servers take turns within each round, so a slow spell of the machine is less likely
    // to fall on one side only.
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(status_rate(config.port, config.token));
        // The bare server never looks at the token; it is sent so that both sides receive the same
        // kind of request.
        bare.push_back(status_rate(bare_port, config.token));
    }
    api.stop();
    // The close is posted to the acceptor's executor, where the accept is pending. That accept
    // then completes with an error and bare_server returns.
    asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
    rt.shutdown();
    const double o = percentile(ours, 0.5), b = percentile(bare, 0.5);
    std::printf("status requests/s: local api %.0f, bare beast %.0f, ratio %.2f (goal >= 0.8)\n", o, b, o / b);
}

void report_round_trip() {
    const fs::path home = ovik::test::make_temp_dir();
    // Declared before the program object, so it is destroyed after it: the folder is removed only
    // once app has been torn down.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app(home);
    auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    // Unwraps a reply or ends the run with the command's name and error, so each setup step can
    // count on the one before it.
    auto must = [](const ovik::test::Reply& r, const char* what) {
        if (!r.ok) fail(std::string(what) + " failed: " + r.error);
        return r.value;
    };
    // The setup runs in order: the vault, the data root, the database inside that root, then the
    // API. The process id in the keychain account keeps runs at the same time apart.
    must(page->invoke("vault_init", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                     {"keychainAccount", "bench-local-api-" + std::to_string(::getpid())},
                                     {"username", "reader"},
                                     {"password", "a long enough password"},
                                     {"remember", false}}, 60s), "vault_init");
    must(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}), "claim_data_root");
    must(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s), "db_init");
    const auto port = ovik::test::free_loopback_port();
    // The token for the HTTP requests comes from this reply, so the API must be applied before the
    // client is built.
    const Json on = must(page->invoke("local_api_apply", {{"patch", {{"enabled", true}, {"port", port}}}}), "local_api_apply");
    const std::string token = on["token"];

    // The page: takes each report and answers it, one at a time, as the real page does.
    std::atomic<bool> done{false};
    // From here until the join, page is used by this thread alone. The POST loop below gets its
    // answers only while this thread runs.
    std::thread answering([&] {
        while (!done) {
            Json event;
            try {
                event = page->wait_event("local-api://request", 500ms);
            } catch (const std::exception&) {
                // A wait that ends without an event throws; going round again lets the loop notice
                // done, normally within the 500 ms limit.
                continue;
            }
            // The event's req value ties both the take and the reply to the HTTP request that is
            // still waiting for its answer.
            page->invoke("local_api_take", {{"req", event["req"]}});
            page->invoke("local_api_reply", {{"req", event["req"]}, {"status", 201}, {"body", R"({"ok":true})"}});
        }
    });

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::flat_buffer buffer;
    http::request<http::string_body> req{http::verb::post, "/v1/bug-reports", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"title":"slow start","body":"steps to reproduce"})";
    // Sets the content length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    std::vector<double> reports;
    // The first 20 round trips warm things up and are dropped: 320 are sent and 300 are kept.
    for (int i = 0; i < kSamples + 20; ++i) {
        const auto start = Clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        if (res.result_int() != 201) fail("a report answered " + std::to_string(res.result_int()));
        if (i >= 20) reports.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Set after the last answer has been read, so no report is left waiting for the thread that is
    // about to stop.
    done = true;
    answering.join();

    auto other = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    std::vector<double> invokes;
    for (int i = 0; i < kSamples + 20; ++i) {
        const auto start = Clock::now();
        // A small command serves as the yardstick, with the same 20 dropped warm-up calls as the
        // reports.
        must(other->invoke("vault_is_unlocked"), "vault_is_unlocked");
        if (i >= 20) invokes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double r = percentile(reports, 0.99), b = percentile(invokes, 0.99);
    std::printf("report round trip p99: %.2f ms, bridge invoke p99: %.2f ms, ratio %.2f (goal <= 3.0)\n", r, b, r / b);
}

}  // namespace

// The goals are printed, not enforced: a ratio that misses one still exits with 0.
int main() {
    status_throughput();
    report_round_trip();
}
