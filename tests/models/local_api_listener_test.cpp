// The local API's listener on real loopback sockets, with curl as the outside tool and a raw
// socket where curl would not send what the case needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "models/local_api/local_api.hpp"
#include "models/support.hpp"
#include "support/curl_tool.hpp"
#include "support/error_of.hpp"
#include "support/raw_exchange.hpp"
#include "support/reply_table.hpp"

namespace ovik::models {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::curl;
using test::CurlResult;

// A plain client socket: connected, or -1 when the connection was refused.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect closes the descriptor before returning, so a caller that gets -1 has
    // nothing left to close.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The ten second limit applies to a single read, not to the whole exchange. It keeps a server
    // that neither answers nor closes from hanging the test run: the blocked read fails and the
    // caller's expectation decides.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the server sends until it closes the connection (or 10 s pass).
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    // A read gives 0 when the server closes and -1 on a reset or a timeout. Both end the loop, and
    // what had arrived by then is returned. Appending by count keeps zero bytes in the answer.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// One listener with its own runtime, port and token, together with the queue that its report
// callback fills. A test posts with curl, takes the event from the queue and answers through the
// api's pending requests. The runtime is declared before the api because the api is built on it
// and must be destroyed first.
struct Api {
    core::Runtime rt;
    LocalApi api;
    // Each instance asks for its own port and makes its own token, which lets the rebind test run
    // two listeners side by side. Tests edit these fields and call rebind() to apply them.
    LocalApiConfig config{true, test::free_loopback_port(), local_api_token_new(), false, 10};
    // Guards events, which the callback fills while the test's thread waits or reads. Tests that
    // look at events directly take this lock too.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> events;

    // The first time is how long a report waits for the app's reply, the second how long a
    // connection may take to send its head. A third, given by the stalled body test, limits the
    // body. The long default for the first leaves a test time to take a report and answer it.
    explicit Api(LocalApiTimes times = {30s, 400ms}) : api(rt, times) {
        // The result is checked with EXPECT because the ASSERT macros return from the function,
        // which a constructor does not allow. A failed bind is recorded and the test goes on.
        EXPECT_EQ(rebind(), std::nullopt);
    }
    // The queue, mutex and condition variable are declared after api, so they are destroyed before
    // it. Stopping here, ahead of any member's destruction, ends the listener while the objects
    // its callback uses still exist.
    ~Api() { api.stop(); }

    // Applies the present config and gives nullopt on success or the message for the user on
    // failure. The callback captures this and puts each payload at the end of the queue, so events
    // come out in the order they arrived.
    std::optional<std::string> rebind() {
        return api.rebind(config, [] { return true; }, [this](const Json& payload) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
            arrived.notify_all();
        });
    }
    // Takes the oldest event out of the queue. Because it is removed, a later check that events is
    // empty speaks only of reports that came after it.
    Json next_event() {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an event that arrived before this call is
        // not missed, and a spurious wakeup does not end the wait.
        EXPECT_TRUE(arrived.wait_for(lock, 20s, [&] { return !events.empty(); }));
        // After a timeout the failure is already recorded. Returning a null value avoids front()
        // on an empty vector, which is undefined, and makes a later at() on the event throw.
        if (events.empty()) return nullptr;
        Json e = events.front();
        events.erase(events.begin());
        return e;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(config.port); }
    // A piece of a curl command line. The trailing space lets callers put further arguments or the
    // address straight after it.
    std::string auth() const { return "-H 'Authorization: Bearer " + config.token + "' "; }
    // Runs curl on another thread, because curl waits for an answer that the test itself has to
    // give. Called in line, it would block the test before it could take the event and reply.
    std::future<CurlResult> post(const std::string& data_args, const std::string& type = "application/json") {
        // The async policy starts curl at once; the default policy may put it off until get(), and
        // next_event() would then wait for a report nobody sent. The strings are captured by copy
        // since the caller's temporaries are gone when post() returns, but this is a plain
        // pointer, so the Api must outlive the call. A future left unread waits for curl in its
        // destructor.
        return std::async(std::launch::async, [=, this] {
            return curl(auth() + "-H 'Content-Type: " + type + "' " + data_args + " " + base() + "/v1/bug-reports");
        });
    }
};

TEST(LocalApiListener, StatusAndAReportRoundTripWithCurl) {
    Api a;
    const auto status = curl(a.auth() + a.base() + "/v1/status");
    EXPECT_EQ(status.status, 200);
    // The body is compared as exact text, so key order, app name and version all count. The reply
    // table repeats it with a length of 61: a version such as 1.1.10 would be one character longer
    // and need 62 there.
    EXPECT_EQ(status.body, R"({"apiVersion":1,"app":"Qel Vevu","ok":true,"version":"1.1.5"})");
    EXPECT_EQ(curl(a.base() + "/v1/status").status, 401);
    EXPECT_EQ(curl("-H 'Host: localhost:" + std::to_string(a.config.port) + "' " + a.auth() + a.base() + "/v1/status").status, 200);

    // The media type is recognised whatever its letter case and with a parameter after it, while
    // the event carries the header just as it was sent.
    auto tool = a.post(R"(--data-binary '{"title":"broken"}')", "Application/JSON; charset=utf-8");
    const Json event = a.next_event();
    EXPECT_EQ(event.at("contentType"), "Application/JSON; charset=utf-8");
    // The id links the three steps: the event names it, take() fetches the body with it and
    // reply() answers the waiting connection with it.
    const std::string id = event.at("req");
    EXPECT_EQ(id.size(), 22u);
    const auto body = a.api.pending().take(id);
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"title":"broken"})");
    // A body is handed out once. The second take fails, yet the request itself still waits, as the
    // reply below reaches the tool.
    EXPECT_EQ(test::error_of([&] { a.api.pending().take(id); }), "That request is gone.");
    // A reply to an id that is not waiting is ignored: it neither throws nor disturbs the real
    // request, which still gets its 201.
    a.api.pending().reply("unknown", {200, "{}"});
    a.api.pending().reply(id, {201, R"({"ok":true,"id":"r1"})"});
    const auto answered = tool.get();
    EXPECT_EQ(answered.status, 201);
    EXPECT_EQ(answered.body, R"({"ok":true,"id":"r1"})");
    EXPECT_EQ(a.api.pending().size(), 0u);
}

// What the local API answers, byte for byte, as recorded: the gate's refusals in their order,
// unknown paths, a wrong method with its Allow, the report route's checks and keep-alive.
TEST(LocalApiListener, RepliesAsRecorded) {
    Api a;
    // The port is left as a marker in the text and the real one is passed to the table check at
    // the end. The token is put in directly.
    const std::string h = "Host: 127.0.0.1:{port}\r\n";
    const std::string auth = "Authorization: Bearer " + a.config.token + "\r\n";
    // The three gate rows each break one thing and keep the rest valid, so the refusal can come
    // from that check alone; the page row, for example, has the right host and token. In the
    // keep-alive row two requests go out together and the replies follow one another with nothing
    // between them; only the second says it will close. An HTTP/1.0 request is closed without
    // asking for it, and input that is not HTTP gets no bytes at all.
    const std::vector<test::ReplyRow> rows = {
        {"status", "GET /v1/status HTTP/1.1\r\n" + h + auth + "Connection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 61\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"apiVersion\":1,\"app\":\"Qel Vevu\",\"ok\":true,\"version\":\"1.1.5\"}"},
        {"from a page", "GET /v1/status HTTP/1.1\r\n" + h + auth + "Origin: http://x\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 403 Forbidden\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 83\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"origin\",\"message\":\"Requests from web pages are not accepted.\",\"ok\":false}"},
        {"wrong host", "GET /v1/status HTTP/1.1\r\nHost: example.com\r\n" + auth + "Connection: close\r\n\r\n",
             "HTTP/1.1 403 Forbidden\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 67\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"host\",\"message\":\"Call this API at 127.0.0.1.\",\"ok\":false}"},
        {"no token", "GET /v1/status HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
             "HTTP/1.1 401 Unauthorized\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 71\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"token\",\"message\":\"Missing or wrong access token.\",\"ok\":false}"},
        {"unknown path", "GET /v1/nothing HTTP/1.1\r\n" + h + auth + "Connection: close\r\n\r\n",
             "HTTP/1.1 404 Not Found\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 62\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"not_found\",\"message\":\"No such endpoint.\",\"ok\":false}"},
        {"wrong method", "POST /v1/status HTTP/1.1\r\n" + h + auth + "Content-Length: 0\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 94\r\n"
             "Cache-Control: no-store\r\n"
             "Allow: GET\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"method_not_allowed\",\"message\":\"This endpoint does not take that method.\",\"ok\":false}"},
        {"wrong method report", "GET /v1/bug-reports HTTP/1.1\r\n" + h + auth + "Connection: close\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 94\r\n"
             "Cache-Control: no-store\r\n"
             "Allow: POST\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"method_not_allowed\",\"message\":\"This endpoint does not take that method.\",\"ok\":false}"},
        {"wrong type", "POST /v1/bug-reports HTTP/1.1\r\n" + h + auth + "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             "HTTP/1.1 415 Unsupported Media Type\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 81\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"content_type\",\"message\":\"Send JSON or multipart/form-data.\",\"ok\":false}"},
        {"declared over the limit", "POST /v1/bug-reports HTTP/1.1\r\n" + h + auth + "Content-Type: application/json\r\nContent-Length: 35214678\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 70\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"error\":\"too_large\",\"message\":\"The request is too large.\",\"ok\":false}"},
        {"keep-alive", "GET /v1/status HTTP/1.1\r\n" + h + auth + "\r\nGET /v1/status HTTP/1.1\r\n" + h + auth + "Connection: close\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 61\r\n"
             "Cache-Control: no-store\r\n"
             "\r\n"
             "{\"apiVersion\":1,\"app\":\"Qel Vevu\",\"ok\":true,\"version\":\"1.1.5\"}HTTP/1.1 200 OK\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 61\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"apiVersion\":1,\"app\":\"Qel Vevu\",\"ok\":true,\"version\":\"1.1.5\"}"},
        {"http/1.0", "GET /v1/status HTTP/1.0\r\n" + h + auth + "\r\n",
             "HTTP/1.1 200 OK\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 61\r\n"
             "Cache-Control: no-store\r\n"
             "Connection: close\r\n"
             "\r\n"
             "{\"apiVersion\":1,\"app\":\"Qel Vevu\",\"ok\":true,\"version\":\"1.1.5\"}"},
        {"not http", "HELLO\r\n\r\n",
             ""},
    };
    test::check_reply_table(rows, a.config.port, [&](const std::string& req) { return test::raw_exchange(a.config.port, req, false); });
}

// Walks the edge of the limit: a body of exactly that size is accepted, one byte more is refused,
// and a too large declared length is refused on the head alone.
TEST(LocalApiListener, BodyLimitIsKeptBeforeAndWhileReading) {
    Api a;
    test::ScratchDir dir;
    const auto file = dir / "report.json";
    {
        // The inner scope closes the stream, so the whole file is written before curl opens it.
        // The body is spaces, which is not valid JSON, yet it is accepted below: the listener goes
        // by the declared type and hands the bytes on unparsed.
        std::ofstream out(file, std::ios::binary);
        out << std::string(kLocalApiBodyLimit, ' ');
    }
    auto exact = a.post("--data-binary @" + file.string());
    const Json event = a.next_event();
    EXPECT_EQ(a.api.pending().take(event.at("req")).size(), kLocalApiBodyLimit);
    a.api.pending().reply(event.at("req"), {200, "{}"});
    EXPECT_EQ(exact.get().status, 200);

    // The temporary stream closes at the end of this statement, so the file is one byte over the
    // limit before curl starts.
    std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
    EXPECT_EQ(a.post("--data-binary @" + file.string()).get().status, 413);

    // A declared length above the limit is answered before any body byte is sent.
    const int fd = connect_to(a.config.port);
    const std::string req = "POST /v1/bug-reports HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.config.port) +
                            "\r\nAuthorization: Bearer " + a.config.token +
                            "\r\nContent-Type: application/json\r\nContent-Length: 35214678\r\n\r\n";
    // The head goes out complete and no body follows, so the length header is all the server has
    // to judge by. A server that waited for the body first would not send the 413 here.
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 413")) << "413 expected";
    ::close(fd);
    // The accepted report was already taken out by next_event(), so an empty queue means neither
    // refused request reached the callback.
    std::lock_guard lock(a.mutex);
    EXPECT_TRUE(a.events.empty());
}

TEST(LocalApiListener, UnansweredAndDroppedReports) {
    {
        // The answer time is cut to 600 ms so that the test sees it run out quickly.
        Api a({600ms, 400ms});
        auto late = a.post("--data-binary '{}'");
        // Waiting for the event shows that the report was delivered. It is then left unanswered on
        // purpose, which makes the 503 the result of the missing reply.
        a.next_event();
        const auto r = late.get();
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, R"({"error":"no_answer","message":"Qel Vevu did not answer. Make sure its window is open and try again.","ok":false})");
    }
    // A second instance with the default 30 s answer time, so the waiting report below is ended by
    // stop() and not by its own timeout.
    Api a;

    // Stopping drops a waiting report at once: the tool gets no answer, and the port refuses.
    auto dropped = a.post("--data-binary '{}'");
    const Json event = a.next_event();
    // The fixture's destructor stops the api once more, so stop() has to tolerate being called
    // twice.
    a.api.stop();
    // Status 0 stands for a connection that ended without any HTTP answer.
    EXPECT_EQ(dropped.get().status, 0);
    // Stopping also forgets the waiting request, so an id from an earlier event is no longer valid
    // afterwards.
    EXPECT_EQ(test::error_of([&] { a.api.pending().take(event.at("req")); }), "That request is gone.");
    EXPECT_EQ(connect_to(a.config.port), -1);
    EXPECT_FALSE(a.api.running_on(a.config.port));
}

TEST(LocalApiListener, SilentClientsWaitAlone) {
    Api a;
    const int silent = connect_to(a.config.port);
    ASSERT_GE(silent, 0);
    // The silent connection is still open on the test's side while this request is served; one
    // idle client must not keep others out.
    EXPECT_EQ(curl(a.auth() + a.base() + "/v1/status").status, 200);
    // A head that never comes closes the connection after the head deadline.
    EXPECT_EQ(read_all(silent), "");
    ::close(silent);
}

TEST(LocalApiListener, StalledBodiesAreRefusedAfterTheirDeadline) {
    // The third time is the body deadline of 500 ms. The answer time stays long, so it plays no
    // part here.
    Api a({30s, 400ms, 500ms});
    // The head is valid and declares 1000 bytes but brings only 10, so the server is left waiting
    // for 990 that never come.
    const std::string head = "POST /v1/bug-reports HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.config.port) +
                             "\r\nAuthorization: Bearer " + a.config.token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" + std::string(10, ' ');
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(connect_to(a.config.port));
        ASSERT_GE(stalled.back(), 0);
        ASSERT_EQ(::write(stalled.back(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    }
    // Three stalled uploads at once must not use up what the listener needs to serve another
    // client.
    EXPECT_EQ(curl(a.auth() + a.base() + "/v1/status").status, 200);
    for (int fd : stalled) {
        const std::string answer = read_all(fd);
        // A body that misses its deadline gets the same 413 and the same text as one that is too
        // large. A client cannot tell the two cases apart from the answer.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        EXPECT_NE(answer.find(R"({"error":"too_large","message":"The request is too large.","ok":false})"), std::string::npos);
        ::close(fd);
    }
    std::lock_guard lock(a.mutex);
    // A partly received body must not be announced to the app.
    EXPECT_TRUE(a.events.empty());
}

TEST(LocalApiListener, RebindKeepsRestartsAndReportsABusyPort) {
    Api a;
    // Same record: the running listener is kept (its connection survives).
    const int kept = connect_to(a.config.port);
    // The connection was opened before this call and has sent nothing yet. Had the unchanged
    // config caused a restart, it would have been closed and the request below would get no
    // answer.
    EXPECT_EQ(a.rebind(), std::nullopt);
    const std::string status = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.config.port) +
                               "\r\nAuthorization: Bearer " + a.config.token + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(kept, status.data(), status.size()), static_cast<ssize_t>(status.size()));
    EXPECT_TRUE(read_all(kept).starts_with("HTTP/1.1 200"));
    ::close(kept);

    // Off and on again at once on the same port; a new token takes over from the old.
    const std::string old = a.config.token;
    a.config.enabled = false;
    EXPECT_EQ(a.rebind(), std::nullopt);
    // Once disabled, the port is released and connections are refused rather than accepted and
    // then dropped.
    EXPECT_EQ(connect_to(a.config.port), -1);
    a.config.enabled = true;
    a.config.token = local_api_token_new();
    // The same port has to be bindable right after it was given up, although connections on it
    // have just been closed.
    EXPECT_EQ(a.rebind(), std::nullopt);
    EXPECT_EQ(curl(a.auth() + a.base() + "/v1/status").status, 200);
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + old + "' " + a.base() + "/v1/status").status, 401);

    // A port another program holds.
    Api other;
    // The second listener is in the same process, but holding the port is enough to play the other
    // program. rebind() reports the clash as a message and does not throw.
    a.config.port = other.config.port;
    EXPECT_EQ(a.rebind(), "Port " + std::to_string(other.config.port) + " is in use by another program. Choose another port.");
    EXPECT_FALSE(a.api.running_on(other.config.port));
}

}  // namespace
}  // namespace ovik::models
