/*
 * Sends raw HTTP bytes to a headless shell on the loopback address and compares what comes back
 * with complete expected replies. One test runs a table of requests against a scheme handler that
 * picks its behaviour by path; the other keeps a responder unanswered while the shell and the
 * runtime are shut down. In both, the scheme is registered before the shell starts, the shell's
 * loop runs on a thread of its own, and that thread is joined after exit() and before the shell is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "support/raw_exchange.hpp"
#include "support/reply_table.hpp"

using namespace std::chrono_literals;

namespace ovik::bridge_replies {

using platform::HeadlessOptions;
using platform::HeadlessShell;
using platform::SchemeRequest;
using platform::SchemeResponder;
using platform::SchemeResponse;

// The bridge's HTTP side pinned byte for byte: every refusal, the scheme answers in both HTTP
// versions and the WebSocket handshakes. "{token}" in a request stands for the bridge's token.
// The scheme handler answers by path:
//   pic    a picture with a header of its own
//   odd    a status out of range, its own content type, a header unsafe to write, a header twice
//   echo   the path and query it was given (the token is not among them)
//   drop   never answers; throw   throws
TEST(BridgeReplies, EveryRouteAnswersAsRecorded) {
    // Declared before the shell, which is given a reference to it, so that it is destroyed after
    // the shell.
    core::Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
    HeadlessOptions options;
    options.scheme_workers = 2;
    HeadlessShell shell(options, runtime);
    // The handler captures nothing, so it shares no state between requests and needs no lock
    // whichever thread runs it.
    shell.register_scheme("ovik-img", [](const SchemeRequest& req, SchemeResponder respond) {
        SchemeResponse res;
        // Returning here destroys the responder without a call. That is enough to settle the
        // request: the "handler never answers" row expects an empty 500, not a connection left
        // waiting.
        if (req.path == "drop") return;
        // The exception leaves the handler and must end as an empty 500, the same reply as for a
        // dropped responder. Its text does not reach the client.
        if (req.path == "throw") throw std::runtime_error("broken picture");
        if (req.path == "pic") {
            res.content_type = "image/png";
            res.headers = {{"Cache-Control", "no-store"}};
            res.body = {0x89, 'P', 'N', 'G'};
        } else if (req.path == "odd") {
            // 42 is no three-digit HTTP status, so the reply goes out as 500; the handler's
            // headers are still sent with it.
            res.status = 42;
            res.content_type = "text/plain";
            // Four headers become two lines in the reply. Content-Type replaces the text/plain set
            // above, X-Bad is left out whole because its line break would start a new header line,
            // and the two spellings of X-Two count as one name, where the last value and its
            // spelling win: "x-two: 2".
            res.headers = {{"Content-Type", "text/x-odd"}, {"X-Bad", "a\r\nb"}, {"X-Two", "1"}, {"x-two", "2"}};
        } else {
            // Both parts are handed on still percent-encoded. For
            // "/ovik-img/a%20b?x=%41+b&token=...&y#frag" the text is "a%20b?x=%41+b&y", 15 bytes:
            // the token pair is cut out with its separator, the fragment is gone, and the bare "y"
            // stays.
            const std::string text = req.raw_path + "?" + req.raw_query;
            res.content_type = "text/plain";
            res.body.assign(text.begin(), text.end());
        }
        respond(std::move(res));
    });
    // Start comes before the table is run because the rows need the shell's port and token. The
    // loop gets its own thread so that this one is free to act as the client.
    shell.start();
    std::thread loop([&] { shell.run(); });

    // The {port} mark is not replaced by the callback further down, which fills in {token} only;
    // the port is handed to check_reply_table separately.
    const std::string host = "Host: 127.0.0.1:{port}\r\n";
    // The key is fixed because the server derives Sec-WebSocket-Accept from it alone. The same key
    // gives the same accept value in each 101 row, so the handshake can be compared as plain text.
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The token can travel in this header or in the query; the rows use both ways, and the scheme
    // word is matched without regard to case.
    const std::string tok = "Authorization: Bearer {token}\r\n";
    // Stops after the Host line, without the blank line that ends the headers, so that a row can
    // add headers of its own before closing the request.
    const std::string get_pic = "GET /ovik-img/pic?token={token} HTTP/1.1\r\n" + host;
    // HTTP/1.1 keeps a connection open by default, so its picture replies carry a Connection line
    // only when closing; HTTP/1.0 is the reverse and names keep-alive. An empty expected reply
    // means no bytes come back, not even a status line. An upgrade asked for in HTTP/1.0 is
    // treated as a plain request, and as "ipc" is no registered scheme it gets 404. The 101
    // replies and the one for the missing key carry Beast's own Server line, so another Beast
    // version changes the expected bytes of those rows.
    const std::vector<test::ReplyRow> rows = {
        {"picture", get_pic + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"picture kept alive", get_pic + "\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"two requests in one write", get_pic + "\r\n" + get_pic + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNGHTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"picture in HTTP/1.0", "GET /ovik-img/pic?token={token} HTTP/1.0\r\n" + host + "\r\n",
         "HTTP/1.0 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"picture in HTTP/1.0 kept alive", "GET /ovik-img/pic?token={token} HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: keep-alive\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"handler's own headers", "GET /ovik-img/odd HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\n"
         "Content-Type: text/x-odd\r\n"
         "x-two: 2\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"
         ""},
        {"path and query handed on", "GET /ovik-img/a%20b?x=%41+b&token={token}&y#frag HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain\r\n"
         "Connection: close\r\n"
         "Content-Length: 15\r\n"
         "\r\n"
         "a%20b?x=%41+b&y"},
        {"handler never answers", "GET /ovik-img/drop HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"
         ""},
        {"handler throws", "GET /ovik-img/throw HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"
         ""},
        {"no token", "GET /ovik-img/pic HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 12\r\n"
         "\r\n"
         "unauthorized"},
        {"wrong token", "GET /ovik-img/pic?token=x HTTP/1.1\r\n" + host + "Authorization: Bearer x\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 12\r\n"
         "\r\n"
         "unauthorized"},
        {"token as basic", "GET /ovik-img/pic HTTP/1.1\r\n" + host + "Authorization: Basic {token}\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 12\r\n"
         "\r\n"
         "unauthorized"},
        {"token bearer lower case", "GET /ovik-img/pic HTTP/1.1\r\n" + host + "authorization: bearer {token}\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"foreign host", "GET /ovik-img/pic HTTP/1.1\r\nHost: evil.example:{port}\r\n" + tok + "\r\n",
         "HTTP/1.1 403 Forbidden\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 14\r\n"
         "\r\n"
         "forbidden host"},
        {"no host", "GET /ovik-img/pic HTTP/1.1\r\n" + tok + "\r\n",
         "HTTP/1.1 403 Forbidden\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 14\r\n"
         "\r\n"
         "forbidden host"},
        {"localhost host", "GET /ovik-img/pic HTTP/1.1\r\nHost: LocalHost:{port}\r\n" + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: image/png\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "Content-Length: 4\r\n"
         "\r\n"
         "\x89""PNG"},
        {"target not a path", "GET ovik-img/pic HTTP/1.1\r\n" + host + tok + "\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 18\r\n"
         "\r\n"
         "bad request target"},
        {"query not decodable", "GET /ovik-img/pic?a=%zz HTTP/1.1\r\n" + host + tok + "\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 18\r\n"
         "\r\n"
         "bad request target"},
        {"unknown scheme", "GET /nowhere/x HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 9\r\n"
         "\r\n"
         "not found"},
        {"no scheme segment", "GET /nowhere HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 9\r\n"
         "\r\n"
         "not found"},
        {"root", "GET / HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 9\r\n"
         "\r\n"
         "not found"},
        {"post to a scheme", "POST /ovik-img/pic HTTP/1.1\r\n" + host + tok + "Content-Length: 2\r\nConnection: close\r\n\r\nab",
         "HTTP/1.1 405 Method Not Allowed\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 18\r\n"
         "\r\n"
         "method not allowed"},
        {"head of a scheme", "HEAD /ovik-img/pic HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 18\r\n"
         "\r\n"
         "method not allowed"},
        {"path not decodable", "GET /ovik-img/bad%zz HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 16\r\n"
         "\r\n"
         "bad request path"},
        {"nul in the path", "GET /ovik-img/nul%00 HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 16\r\n"
         "\r\n"
         "bad request path"},
        {"body over the cap", "POST /ovik-img/pic HTTP/1.1\r\n" + host + tok + "Content-Length: 2000000\r\n\r\n",
         ""},
        {"not http", "HELLO\r\n\r\n",
         ""},
        {"page socket", "GET /ipc?window=main HTTP/1.1\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "Server: Boost.Beast/347\r\n"
         "\r\n"
         ""},
        {"page socket by query token", "GET /ipc?window=main&token={token} HTTP/1.1\r\n" + host + upgrade + "Origin: http://localhost:5173\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "Server: Boost.Beast/347\r\n"
         "\r\n"
         ""},
        {"desktop socket", "GET /platform HTTP/1.1\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "Server: Boost.Beast/347\r\n"
         "\r\n"
         ""},
        {"page socket without a window", "GET /ipc HTTP/1.1\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 20\r\n"
         "\r\n"
         "missing window label"},
        {"page socket with an empty window", "GET /ipc?window= HTTP/1.1\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 20\r\n"
         "\r\n"
         "missing window label"},
        {"socket without token", "GET /ipc?window=main HTTP/1.1\r\n" + host + upgrade + "\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 12\r\n"
         "\r\n"
         "unauthorized"},
        {"socket from a foreign origin", "GET /ipc?window=main HTTP/1.1\r\n" + host + tok + upgrade + "Origin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 16\r\n"
         "\r\n"
         "forbidden origin"},
        {"socket to a foreign host", "GET /ipc?window=main HTTP/1.1\r\nHost: evil.example:{port}\r\n" + tok + upgrade + "\r\n",
         "HTTP/1.1 403 Forbidden\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 14\r\n"
         "\r\n"
         "forbidden host"},
        {"socket elsewhere", "GET /other HTTP/1.1\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.1 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n"
         "Content-Length: 9\r\n"
         "\r\n"
         "not found"},
        {"socket in HTTP/1.0", "GET /ipc?window=main HTTP/1.0\r\n" + host + tok + upgrade + "\r\n",
         "HTTP/1.0 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 9\r\n"
         "\r\n"
         "not found"},
        {"socket without a key", "GET /ipc?window=main HTTP/1.1\r\n" + host + tok +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"
         "Content-Length: 58\r\n"
         "Server: Boost.Beast/347\r\n"
         "\r\n"
         "The WebSocket handshake Sec-WebSocket-Key field is missing"},
    };
    // The callback makes one exchange per call. It borrows the shell by reference, so the table
    // has to be finished before exit() below.
    test::check_reply_table(rows, shell.port(), [&](const std::string& req) {
        std::string with_token = req;
        // The position is not moved on after a replacement, so the search resumes at the start of
        // the inserted token. It ends because the token does not itself contain the mark. 7 is the
        // length of "{token}"; a request without the mark goes out unchanged.
        for (std::size_t at = 0; (at = with_token.find("{token}", at)) != std::string::npos;) with_token.replace(at, 7, shell.token());
        // Some rows leave the connection open, such as the picture kept alive and the 101
        // handshakes, so the end of the stream cannot mark the end of each reply. The exchange is
        // given 400 ms instead.
        return test::raw_exchange(shell.port(), with_token, false, 400ms);
    });
    // The loop thread has to be told to end before it is joined, and joined before its std::thread
    // object goes away: destroying a joinable one terminates the program.
    shell.exit(0);
    loop.join();
}

// A responder kept forever by a stray thread holds neither the connection nor the stop: the
// shell's end closes the connection unanswered, and the runtime drains without waiting on it.
TEST(BridgeReplies, AnAnswerNeverGivenEndsWithTheShell) {
    // First of the locals, so it is destroyed last, after the responders in kept as well.
    core::Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
    std::mutex m;
    // Filled by the handler and read at the end by the test's thread, in both places under m.
    std::vector<SchemeResponder> kept;
    // Can be fulfilled only once: a second call of the handler would make set_value throw, so the
    // test sends a single request.
    std::promise<void> asked;
    // Held by pointer so that the shell can be destroyed in the middle of the test, while the
    // runtime and the kept responder live on.
    auto shell = std::make_unique<HeadlessShell>(HeadlessOptions{}, runtime);
    shell->register_scheme("ovik-img", [&](const SchemeRequest&, SchemeResponder respond) {
        std::lock_guard lock(m);
        // Moving the responder out keeps it alive past the handler's return. Left in the parameter
        // it would be destroyed there, which is the dropped case of the table above.
        kept.push_back(std::move(respond));
        asked.set_value();
    });
    shell->start();
    std::thread loop([&] { shell->run(); });
    // The port, and the token inside the request, are copied out now because the client thread may
    // still be using them when the shell has been destroyed.
    const std::uint16_t port = shell->port();
    const std::string request = "GET /ovik-img/kept?token=" + shell->token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    // The client's 20 s are longer than the 5 s allowed below. If the shell left the connection
    // open, the client would return an empty reply only after its own limit, and the time check
    // would catch it.
    auto reply = std::async(std::launch::async, [&] { return test::raw_exchange(port, request, false, 20s); });
    // Without this wait the shell could stop before the request reached the handler, and the test
    // would pass with no responder kept.
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    // Taken before exit(), so the limit covers the stop, the shell's destruction, the client's
    // return and the runtime's shutdown together.
    const auto start = std::chrono::steady_clock::now();
    shell->exit(0);
    loop.join();
    // Safe to destroy only after the join, since the loop thread calls run() on this object.
    shell.reset();
    // Not even a status line arrives. A responder that is destroyed unanswered yields a 500; one
    // that is still held when the shell ends yields nothing.
    EXPECT_EQ(reply.get(), "");
    // Zero is expected although kept still holds a responder: an unanswered request must not count
    // as work left over.
    EXPECT_EQ(runtime.shutdown(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::lock_guard lock(m);
    // The shell that made these responders is already destroyed and the runtime shut down, so a
    // late call must not depend on either of them.
    for (auto& respond : kept) respond(SchemeResponse{});  // too late: goes nowhere
}

}  // namespace ovik::bridge_replies
