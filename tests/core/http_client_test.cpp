/*
 * Drives the HTTP client against a fake server on the loopback address and looks at both ends:
 * what the caller gets back and what the server recorded. A test usually sets its routes, sends
 * through a client built on the shared loop, then compares the answer or the recorded requests.
 * Failures arrive as a thrown Error, which failure_text turns into a string to compare. Slow
 * bodies come from trickle, so that timeouts and abandoned transfers act on data still flowing.
 * The last test needs no server, as it checks only how causes are joined into one text.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/app_version.hpp"
#include "core/error.hpp"
#include "fakes/http_server.hpp"
#include "support/http_loop.hpp"

namespace ovik::core {
namespace {

using FakeReply = fakes::HttpReply;
using fakes::HttpServer;
using fakes::ReceivedRequest;
using namespace std::chrono_literals;

// Gives the text of the Error that f throws. Another exception type passes through and fails the
// test. When nothing is thrown it records a failure and returns an empty string.
std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// A body of `pieces` chunks, one every 100 ms, for as long as the client takes them.
void trickle(HttpServer& server, const char* path, int pieces, std::atomic<int>* written = nullptr) {
    server.route("GET", path, [pieces, written](const ReceivedRequest&, FakeReply& reply) {
        reply.start(200, {{"Content-Type", "text/plain"}});
        for (int i = 0; i < pieces; ++i) {
            // A write or pause that reports false ends the handler, so a client that has gone does
            // not keep it running for the remaining pieces.
            if (!reply.write("tick\n") || !reply.sleep_for(100ms)) return;
            if (written) ++*written;
        }
    });
}

TEST(HttpClient, GetAnswersStatusHeadersAndBodyWithTheUserAgent) {
    HttpServer server;
    server.route("GET", "/hello", [](const ReceivedRequest& req, FakeReply& reply) {
        reply.respond(200, "hi " + req.query, {{"X-Answer", "42"}});
    });
    auto client = build_http_client(test::shared_http_loop().http, 25);
    EXPECT_EQ(client.user_agent(), "qel-vode/" + app_version());
    EXPECT_EQ(client.timeout(), 25s);

    const auto res = client.get(server.url("/hello?who=me"), {{"X-Token", "t1"}, {"X-Empty", ""}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hi who=me");
    // The name is matched without regard to case; a header that is absent gives a false result,
    // not an empty string.
    EXPECT_EQ(res.header("x-answer"), "42");
    EXPECT_FALSE(res.header("X-Missing"));

    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("User-Agent"), "qel-vode/1.1.5");
    EXPECT_EQ(seen.header("X-Token"), "t1");
    // Curl drops a header given as a name and a bare colon, so one with an empty value needs its
    // own form to reach the server.
    EXPECT_EQ(seen.header("X-Empty"), "");
}

TEST(HttpClient, PostSendsTheBodyAndOnlyTheCallersHeaders) {
    HttpServer server;
    server.route("POST", "/echo", [](const ReceivedRequest& req, FakeReply& reply) { reply.respond(201, req.body); });
    auto client = build_http_client(test::shared_http_loop().http, 25);
    const std::string big(200000, 'x');  // large enough that curl would otherwise ask "Expect: 100-continue"
    auto res = client.post(server.url("/echo"), big);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, big);
    // The body holds a NUL at its eighth byte, so it must be sent by length and not as a C string.
    res = client.post(server.url("/echo"), std::string("{\"a\":1}\0b", 9), {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.body, std::string("{\"a\":1}\0b", 9));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Curl adds a form content type to a POST on its own; the caller gave none, so none may
    // arrive.
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_FALSE(seen[0].header("Expect"));
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST(HttpClient, OtherMethodsAndAReusedClientKeepNothingFromEarlierRequests) {
    HttpServer server;
    server.route("*", "/any", [](const ReceivedRequest& req, FakeReply& reply) {
        reply.respond(200, req.method + ":" + req.body);
    });
    // One client makes all four requests, so a method, body or header kept from an earlier one
    // would show in a later one.
    auto client = build_http_client(test::shared_http_loop().http, 25);
    EXPECT_EQ(client.send({"PUT", server.url("/any"), {}, "up"}).body, "PUT:up");
    EXPECT_EQ(client.send({"DELETE", server.url("/any"), {{"X-Once", "1"}}, std::nullopt}).body, "DELETE:");
    EXPECT_EQ(client.get(server.url("/any")).body, "GET:");
    // The answer to a HEAD may announce a length but brings no body; a client that waited for one
    // would run into its timeout.
    EXPECT_EQ(client.send({"HEAD", server.url("/any"), {}, std::nullopt}).status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Index 2 is the GET that follows the DELETE carrying this header.
    EXPECT_FALSE(seen[2].header("X-Once"));
    EXPECT_EQ(seen[3].method, "HEAD");
}

TEST(HttpClient, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    HttpServer server;
    server.route("GET", "/moved", [&](const ReceivedRequest&, FakeReply& reply) {
        reply.respond(302, "", {{"Location", server.url("/target")}});
    });
    server.route("GET", "/target", [](const ReceivedRequest&, FakeReply& reply) { reply.respond(200, "target"); });
    auto client = build_http_client(test::shared_http_loop().http, 25);
    const auto moved = client.get(server.url("/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), server.url("/target"));
    EXPECT_EQ(client.get(server.url("/nowhere")).status, 404);
    // The two are /moved and /nowhere; a followed redirect would have made a third.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, FailuresCarryTheirChainOfCauses) {
    std::uint16_t dead_port;
    {
        // The server lives only in this block, to get a port number on which nothing listens
        // afterwards.
        HttpServer gone;
        dead_port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/x";
    auto client = build_http_client(test::shared_http_loop().http, 5);
    const std::string text = failure_text([&] { client.get(url); });
    EXPECT_TRUE(text.starts_with("error sending request for url (" + url + "): Couldn't connect to server: "))
        << text;
    // The detail is appended once, not the library's summary again.
    EXPECT_EQ(text.find("Couldn't connect to server"), text.rfind("Couldn't connect to server")) << text;
}

TEST(HttpClient, ABodyCutShortIsAFailure) {
    HttpServer server;
    server.route("GET", "/short", [](const ReceivedRequest&, FakeReply& reply) {
        // Announces 100 bytes but writes 15, so the body ends 85 short although the status was
        // 200.
        reply.start(200, {}, 100);
        reply.write("only part of it");
    });
    auto client = build_http_client(test::shared_http_loop().http, 5);
    const std::string text = failure_text([&] { client.get(server.url("/short")); });
    EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url("/short") + "): ")) << text;
}

TEST(HttpClient, SpeaksOnlyHttp) {
    auto client = build_http_client(test::shared_http_loop().http, 5);
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        const std::string text = failure_text([&] { client.get(url); });
        EXPECT_TRUE(text.starts_with(std::string("error sending request for url (") + url + "): ")) << text;
    }
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    HttpServer server;
    server.route("GET", "/", [](const ReceivedRequest&, FakeReply& reply) { reply.respond(200); });
    auto client = build_http_client(test::shared_http_loop().http, 5);
    // The first two carry a line break in the value and in the name; the others are a name with a
    // space and an empty name.
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-A", "v\r\nX-Injected: 1"}, {"X-A\r\nX-B", "v"}, {"Bad Name", "v"}, {"", "v"}}) {
        EXPECT_THROW(client.get(server.url("/"), {header}), Error);
    }
    // Nothing was recorded, so the refusal comes before a request goes out.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TheTimeoutCoversABodyThatKeepsArriving) {
    HttpServer server;
    std::atomic<int> written{0};
    trickle(server, "/slow", 30, &written);  // 3 s of body
    // The limit is 1 s while a piece comes every 100 ms, so a timer restarted by arriving data
    // would not fire before the body's end at 3 s.
    auto client = build_http_client(test::shared_http_loop().http, 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = failure_text([&] { client.get(server.url("/slow")); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url("/slow") + "): Timeout was reached"))
        << text;
    EXPECT_GE(took, 900ms);
    EXPECT_GT(written.load(), 0);  // data was flowing when the client gave up
}

TEST(HttpClient, AZeroTimeoutNeverMeansNoTimeout) {
    HttpServer server;
    trickle(server, "/slow", 30);
    // Curl takes a timeout of 0 as no limit. Passed on as it is, the body would finish after 3 s
    // and nothing would be thrown.
    auto client = build_http_client(test::shared_http_loop().http, 0);
    EXPECT_THROW(client.get(server.url("/slow")), Error);
}

TEST(HttpClient, ASinkTakesTheBodyAndCanAbandonIt) {
    HttpServer server;
    server.route("GET", "/stream", [](const ReceivedRequest&, FakeReply& reply) {
        reply.start(200);
        for (int i = 0; i < 5; ++i) reply.write("piece" + std::to_string(i) + ";");
    });
    auto client = build_http_client(test::shared_http_loop().http, 5);
    std::string got;
    // Returning true asks for more. What the sink takes is not also stored in the response, whose
    // body stays empty.
    auto res = client.send({"GET", server.url("/stream"), {}, std::nullopt}, [&](std::string_view chunk) {
        got += chunk;
        return true;
    });
    EXPECT_EQ(got, "piece0;piece1;piece2;piece3;piece4;");
    EXPECT_TRUE(res.body.empty());

    trickle(server, "/slow", 30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.send({"GET", server.url("/slow"), {}, std::nullopt}, [](std::string_view) { return false; }),
                 Error);
    // The whole body takes 3 s, so ending within 2 s shows the transfer stopped when the sink
    // returned false.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A sink's own failure reaches the caller unchanged.
    EXPECT_THROW(client.send({"GET", server.url("/stream"), {}, std::nullopt},
                             [](std::string_view) -> bool { throw std::logic_error("sink"); }),
                 std::logic_error);
}

TEST(ErrorChainText, JoinsCausesAndLeavesOutContainedOnes) {
    struct Case {
        const char* message;
        std::vector<std::string> causes;
        const char* text;
    };
    const Case cases[] = {
        {"A", {"B"}, "A: B"},
        {"A", {"B", "C"}, "A: B: C"},
        {"failed: B", {"B"}, "failed: B"},
        {"A", {"B", "A: B"}, "A: B"},
        {"A", {"", "B", ""}, "A: B"},
        {"A", {}, "A"},
    };
    // A cause already found in the text so far is left out. With "A" and the causes "B" and "A:
    // B", the first gives "A: B", which already contains the second. Empty causes add no
    // separator.
    for (const auto& c : cases) EXPECT_EQ(error_chain_text(c.message, c.causes), c.text) << c.text;
}

}  // namespace
}  // namespace ovik::core
