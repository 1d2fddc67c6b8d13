// The phone server on a real loopback port, through curl: TLS pinned to the written
// certificate, the plain redirect, the router's own answers, the lifecycle commands.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "remote/devices.hpp"
#include "remote/lifecycle.hpp"
#include "remote/serving/remote_tls.hpp"
#include "remote/views/vode_view.hpp"
#include "support/curl_tool.hpp"
#include "support/error_of.hpp"
#include "support/raw_exchange.hpp"
#include "support/reply_table.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using nlohmann::json;
using platform::InterfaceAddress;

class RemoteServer : public ::testing::Test {
protected:
    ~RemoteServer() override {
        remote::remote_stop(remote);
        rt.shutdown();
    }
    remote::RemoteInfo start(remote::RemoteStartArgs args) {
        remote::RemoteStartEnv env;
        env.rt = &rt;
        env.shared.events = &shell;
        env.folder = tmp / "remote";
        env.addresses = [this] { return addresses; };
        env.host = std::nullopt;
        return boost::asio::co_spawn(rt.io_executor(), remote::remote_start_with(remote, std::move(env), std::move(args)),
                                     boost::asio::use_future)
            .get();
    }
    remote::RemoteInfo start() { return start({.port = port}); }
    bool changed() {
        return boost::asio::co_spawn(rt.io_executor(),
                                     remote::remote_addresses_changed_with(remote, rt, [this] { return addresses; }),
                                     boost::asio::use_future)
            .get();
    }
    // curl over TLS, trusting only the written certificate and checking the name localhost.
    // `args`: curl's options, then the path.
    CurlResult https(const std::string& args) {
        const auto sp = args.rfind(' ');
        const std::string opts = sp == std::string::npos ? "" : args.substr(0, sp);
        const std::string path = sp == std::string::npos ? args : args.substr(sp + 1);
        return curl("--cacert " + (tmp / "remote/remote-cert.pem") + " " + opts + " https://localhost:" + std::to_string(port) + path);
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};
    RecordingShell shell;
    remote::Remote remote;
    TempFolder tmp;
    std::vector<InterfaceAddress> addresses{{"192.168.1.20", std::nullopt}, {"100.101.102.103", "Tailscale"}};
    std::uint16_t port = free_loopback_port();
};

TEST_F(RemoteServer, ServesTlsWithTheSecurityHeadersAndRedirectsPlainHttp) {
    const auto info = start();
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.urls, (std::vector<std::string>{"https://192.168.1.20:" + std::to_string(port) + "/",
                                                   "https://localhost:" + std::to_string(port) + "/"}));
    ASSERT_EQ(info.vpn_urls.size(), 1u);
    EXPECT_EQ(info.vpn_urls[0].label, "Tailscale");
    EXPECT_FALSE(info.has_pin);

    const auto session = https("-i /api/session");
    EXPECT_EQ(session.status, 200);
    for (const char* h : {"content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
                          "frame-ancestors 'none'",
                          "x-content-type-options: nosniff", "referrer-policy: no-referrer", "cache-control: no-store, private",
                          "pragma: no-cache"})
        EXPECT_NE(session.body.find(h), std::string::npos) << h;
    EXPECT_NE(session.body.find(R"({"state":"no_pin"})"), std::string::npos);

    const auto head = https("-I /api/session");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body.find("no_pin"), std::string::npos);

    const auto plain = curl("-i http://localhost:" + std::to_string(port) + "/app/chats?x=1");
    EXPECT_EQ(plain.status, 307);
    EXPECT_NE(plain.body.find("Location: https://localhost:" + std::to_string(port) + "/app/chats?x=1"), std::string::npos);
}

TEST_F(RemoteServer, TheRoutersOwnAnswers) {
    start();
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"-X POST /api/session", 405},
        {"/api/pin", 405},
        {"-X POST /nothing-here", 405},
        {"-i /nothing-here", 404},
        {"-H 'content-type: application/json' --data '{}' /api/pin", 422},
        {"-H 'content-type: application/json' --data '{\"pin\":\"1234\"}' /api/pin", 401},
    };
    for (const auto& c : cases) {
        const auto r = https(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.args.starts_with("-i")) {
            EXPECT_NE(r.body.find("x-content-type-options: nosniff"), std::string::npos);
        }
    }
    const std::string big = tmp / "big";
    std::ofstream(big) << std::string(8 * 1024 * 1024 + 1, 'x');
    const auto too_big = curl("--cacert " + (tmp / "remote/remote-cert.pem") +
                              " -H 'content-type: application/json' --data-binary @" + big + " https://localhost:" +
                              std::to_string(port) + "/api/pin");
    EXPECT_EQ(too_big.status, 413);
}

// What the phone server answers, byte for byte, as recorded: the router's own refusals, a
// guarded route with and without its session, HEAD, keep-alive, a body over the limit, the
// plain redirect and a request that is not HTTP.
TEST_F(RemoteServer, RepliesAsRecorded) {
    start();
    {
        auto shared = remote::current_shared(remote);
        std::lock_guard lock(shared->mu);
        shared->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
    }
    const std::vector<ReplyRow> rows = {
        {"session", "GET /api/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"state\":\"no_pin\"}"},
        {"session head", "HEAD /api/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             ""},
        {"wrong method", "POST /api/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "allow: GET,HEAD\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "Method Not Allowed"},
        {"wrong method post route", "GET /api/pin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "allow: POST\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "Method Not Allowed"},
        {"unknown path", "GET /nothing-here HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 104\r\n"
             "\r\n"
             "No app UI to serve. A development build must build its web bundle first; otherwise use a release build.\n"
             ""},
        {"unknown path post", "POST /nothing-here HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "allow: GET,HEAD\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "Method Not Allowed"},
        {"pin shape", "POST /api/pin HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             "HTTP/1.1 422 Unprocessable Entity\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 77\r\n"
             "\r\n"
             "Failed to deserialize the JSON body into the target type: missing field `pin`"},
        {"pin not json", "POST /api/pin HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             "HTTP/1.1 415 Unsupported Media Type\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 54\r\n"
             "\r\n"
             "Expected request with `Content-Type: application/json`"},
        {"body over the limit", "POST /api/pin HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 8388609\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 21\r\n"
             "\r\n"
             "length limit exceeded"},
        {"unpaired", "GET /api/vode HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 401 Unauthorized\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"error\":\"locked\"}"},
        {"paired", "GET /api/vode HTTP/1.1\r\nHost: localhost\r\nCookie: zc_device=tok\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 125\r\n"
             "\r\n"
             "{\"open\":false,\"title\":\"\",\"busy\":false,\"messages\":[],\"draft\":\"\",\"streaming\":\"\",\"waiting\":false,\"notice\":\"\",\"suggesting\":false}"},
        {"stream unpaired", "GET /api/vode/stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 401 Unauthorized\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"error\":\"locked\"}"},
        {"stream paired", "GET /api/vode/stream HTTP/1.1\r\nHost: localhost\r\nCookie: zc_device=tok\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: text/event-stream\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Transfer-Encoding: chunked\r\n"
             "Connection: close\r\n"
             "\r\n"
             "85\r\n"
             "data: {\"open\":false,\"title\":\"\",\"busy\":false,\"messages\":[],\"draft\":\"\",\"streaming\":\"\",\"waiting\":false,\"notice\":\"\",\"suggesting\":false}\n"
             "\n"
             "\r\n"
             ""},
        {"stream head", "HEAD /api/vode/stream HTTP/1.1\r\nHost: localhost\r\nCookie: zc_device=tok\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: text/event-stream\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 0\r\n"
             "\r\n"
             ""},
        {"state", "GET /api/state HTTP/1.1\r\nHost: localhost\r\nCookie: zc_device=tok\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 28\r\n"
             "\r\n"
             "{\"app\":\"Qel Vevu\",\"ok\":true}"},
        {"lock", "POST /api/lock HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 11\r\n"
             "\r\n"
             "{\"ok\":true}"},
        {"fixed file", "GET /manifest.webmanifest HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/manifest+json\r\n"
             "cache-control: private, max-age=3600\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 306\r\n"
             "\r\n"
             "{\n"
             "  \"name\": \"Qel Vevu\",\n"
             "  \"short_name\": \"Qel Vevu\",\n"
             "  \"start_url\": \"/\",\n"
             "  \"scope\": \"/\",\n"
             "  \"display\": \"standalone\",\n"
             "  \"orientation\": \"any\",\n"
             "  \"background_color\": \"#16131c\",\n"
             "  \"theme_color\": \"#16131c\",\n"
             "  \"icons\": [\n"
             "    { \"src\": \"/icon.png\", \"sizes\": \"1024x1024\", \"type\": \"image/png\", \"purpose\": \"any\" }\n"
             "  ]\n"
             "}"},
        {"keep-alive", "GET /api/session HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/session?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"state\":\"no_pin\"}HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"state\":\"no_pin\"}"},
        {"http/1.0", "GET /api/session HTTP/1.0\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "content-type: application/json\r\n"
             "cache-control: no-store, private\r\n"
             "pragma: no-cache\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 18\r\n"
             "\r\n"
             "{\"state\":\"no_pin\"}"},
        // Framing that could hide a request in a body: refused, then closed.
        {"transfer coding refused", "POST /api/pin HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
             "HTTP/1.1 501 Not Implemented\r\n"
             "content-type: text/plain; charset=utf-8\r\n"
             "content-security-policy: form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'\r\n"
             "x-content-type-options: nosniff\r\n"
             "referrer-policy: no-referrer\r\n"
             "Connection: close\r\n"
             "Content-Length: 31\r\n"
             "\r\n"
             "Transfer-Encoding not supported"},
        {"not http", "HELLO\r\n\r\n",
             ""},
    };
    check_reply_table(rows, port, [&](const std::string& req) { return raw_exchange(port, req, true); });
    check_reply_table({{"plain redirect", "GET /app/chats?x=1 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n",
             "HTTP/1.1 307 Temporary Redirect\r\n"
             "Location: https://localhost:{port}/app/chats?x=1\r\n"
             "Content-Length: 0\r\n"
             "Connection: close\r\n"
             "\r\n"
             ""}},
                      port,
                      [&](const std::string& req) { return raw_exchange(port, req, false); });
}

TEST_F(RemoteServer, TheCertificateIsKeptAcrossStartsAndRemadeWhenDamaged) {
    const auto first = start();
    const auto again = start();
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(first.fingerprint.size(), 95u);
    write_file(tmp / "remote/remote-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const auto remade = start();
    EXPECT_NE(remade.fingerprint, first.fingerprint);
    EXPECT_EQ(https("/api/session").status, 200);
}

TEST_F(RemoteServer, ATakenPortFailsTheStartAndLeavesRemoteAccessOff) {
    start();
    remote::Remote other;
    remote::RemoteStartEnv env;
    env.rt = &rt;
    env.folder = tmp / "remote";
    env.addresses = [this] { return addresses; };
    const std::string err = error_of([&] {
        boost::asio::co_spawn(rt.io_executor(), remote::remote_start_with(other, env, {.port = port}), boost::asio::use_future).get();
    });
    EXPECT_EQ(err, "port " + std::to_string(port) + " isn't available: Address already in use");
    EXPECT_FALSE(remote::remote_status(other).running);
}

TEST_F(RemoteServer, DefaultsRelockAndStop) {
    remote::RemotePersisted saved;
    saved.devices.push_back({"id-1", "Android \u00B7 Chrome", 5, 6, 4'000'000'000u, "192.168.1.30"});
    saved.pin_hash = "$argon2id$v=19$m=19456,t=2,p=1$x$y";
    remote.relock_pending = true;
    start({.port = port, .saved = saved, .vault_open = false});
    EXPECT_TRUE(remote.relock_pending);  // a closed vault leaves the relock for later
    auto shared = remote::current_shared(remote);
    EXPECT_EQ(shared->unlock_minutes, 30u);
    EXPECT_FALSE(shared->pin_keyboard);
    EXPECT_EQ(shared->devices[0].unlocked_until, 4'000'000'000u);
    EXPECT_EQ(shell.count("remote://state"), 0);

    const auto info = start({.port = port, .saved = saved, .unlock_minutes = 0});
    EXPECT_FALSE(remote.relock_pending);
    EXPECT_EQ(info.devices[0].unlocked_until, 0u);
    EXPECT_TRUE(info.has_pin);
    ASSERT_EQ(shell.count("remote://state"), 1);
    EXPECT_EQ(shell.events().back().second["devices"][0]["unlocked_until"], 0);

    remote::remote_set_unlock_minutes(remote, 0);
    EXPECT_EQ(remote::current_shared(remote)->unlock_minutes, 30u);
    EXPECT_EQ(error_of([&] { remote::remote_set_pin(remote, "abc"); }), "Use at least 4 characters.");
    EXPECT_TRUE(remote::remote_reset_pin(remote).devices.size() == 1);
    EXPECT_FALSE(remote::remote_status(remote).has_pin);

    EXPECT_FALSE(remote::remote_stop(remote).running);
    EXPECT_FALSE(remote::remote_status(remote).running);
    EXPECT_EQ(https("/api/session").status, 0);
    EXPECT_EQ(error_of([&] { remote::remote_revoke(remote, "id-1"); }), "remote access isn't running");
}

TEST_F(RemoteServer, TheLiveStreamSendsTheCurrentViewThenEachPublish) {
    start();
    auto shared = remote::current_shared(remote);
    {
        std::lock_guard lock(shared->mu);
        shared->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
    }
    EXPECT_EQ(https("-H 'Cookie: zc_device=tok' /api/vode").body,
              R"({"open":false,"title":"","busy":false,"messages":[],"draft":"","streaming":"","waiting":false,"notice":"","suggesting":false})");
    EXPECT_EQ(https("/api/vode").status, 401);
    auto streamed = std::async(std::launch::async, [this] { return https("-N --max-time 4 -H 'Cookie: zc_device=tok' /api/vode/stream"); });
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(shared->mu);
            std::erase_if(shared->vode_view_tx.wakers, [](const auto& w) { return w.expired(); });
            if (!shared->vode_view_tx.wakers.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    remote::RemoteVode view;
    view.open = true;
    view.title = "Tea";
    remote::remote_publish(remote, view);
    const std::string body = streamed.get().body;
    EXPECT_EQ(body.find("data: {\"open\":false"), 0u) << body;
    EXPECT_NE(body.find("\n\ndata: {\"open\":true,\"title\":\"Tea\""), std::string::npos) << body;
}

// ALPN settles the protocol: a client offering "h2" is answered over HTTP/2 with the same
// rows, refusals and headers as over HTTP/1.1 (less the connection's own), one offering only
// "http/1.1" over HTTP/1.1.
TEST_F(RemoteServer, SpeaksHttp2ToAClientThatChoosesIt) {
    start();
    {
        auto shared = remote::current_shared(remote);
        std::lock_guard lock(shared->mu);
        shared->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
    }
    const std::string big = tmp / "big";
    std::ofstream(big) << std::string(8 * 1024 * 1024 + 1, 'x');
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const std::string csp = "content-security-policy: form-action 'none'";
    const Case cases[] = {
        {"--http2 -i /api/session", 200, {"HTTP/2 200", csp, "content-length: 18", "{\"state\":\"no_pin\"}"}, {"onnection:"}},
        {"--http1.1 -i /api/session", 200, {"HTTP/1.1 200", csp, "{\"state\":\"no_pin\"}"}, {}},
        {"--http2 -I /api/session", 200, {"HTTP/2 200", "content-length: 18"}, {"no_pin"}},
        {"--http2 -i -X POST /api/session", 405, {"HTTP/2 405", "allow: GET,HEAD", csp, "Method Not Allowed"}, {}},
        {"--http2 -i /api/pin", 405, {"allow: POST"}, {}},
        {"--http2 -i -H 'content-type: application/json' --data '{}' /api/pin", 422, {"HTTP/2 422", "missing field `pin`"}, {}},
        {"--http2 -i /api/vode", 401, {"HTTP/2 401", "{\"error\":\"locked\"}"}, {}},
        // Cookies split over two fields count as one list.
        {"--http2 -i -H 'Cookie: a=b' -H 'Cookie: zc_device=tok' /api/vode", 200, {"HTTP/2 200", "\"open\":false"}, {}},
        {"--http2 -i -H 'content-type: application/json' --data-binary @" + big + " /api/pin", 413,
         {"HTTP/2 413", "length limit exceeded"}, {}},
    };
    for (const auto& c : cases) {
        const auto r = https(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        for (const auto& h : c.has) EXPECT_NE(r.body.find(h), std::string::npos) << c.args << " lacks " << h << "\n" << r.body;
        for (const auto& h : c.lacks) EXPECT_EQ(r.body.find(h), std::string::npos) << c.args << " has " << h;
    }

    // Several requests in flight on one connection, each answered on its own stream.
    const std::string base = "https://localhost:" + std::to_string(port);
    const auto many = https("--http2 -Z --parallel-immediate -i -H 'Cookie: zc_device=tok' " + base + "/api/vode " + base +
                            "/nothing-here /api/session");
    EXPECT_NE(many.body.find("HTTP/2 404"), std::string::npos) << many.body;
    EXPECT_NE(many.body.find("\"open\":false"), std::string::npos) << many.body;
    EXPECT_NE(many.body.find("{\"state\":\"no_pin\"}"), std::string::npos) << many.body;

    // The live stream over HTTP/2: the current view first, then it stays open.
    const auto live = https("--http2 -N --max-time 2 -H 'Cookie: zc_device=tok' /api/vode/stream");
    EXPECT_EQ(live.body.find("data: {\"open\":false"), 0u) << live.body;
}

TEST_F(RemoteServer, AddressChangesIgnoreOrder) {
    EXPECT_FALSE(changed());
    start();
    std::swap(addresses[0], addresses[1]);
    EXPECT_FALSE(changed());
    addresses.push_back({"10.0.0.5", std::nullopt});
    EXPECT_TRUE(changed());
}

}  // namespace
}  // namespace ovik::test
