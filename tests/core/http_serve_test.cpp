// The serving core on a real loopback port over plain TCP: routes as rows (exact, prefix and
// segment paths, a guard, a body rule, a waiting route, a lasting stream), the server's own
// refusals, request framing, the head deadline and the connection cap; and the same rows over
// HTTP/2 when a TLS client chooses it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ssl/context.hpp>

#include "core/http2_conn.hpp"
#include "core/http_serve.hpp"
#include "core/runtime.hpp"
#include "support/curl_tool.hpp"
#include "support/flood.hpp"
#include "support/raw_exchange.hpp"
#include "support/temp_folder.hpp"

namespace ovik::core {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// The content type is set here, so it stands before the headers that finish and wrong_method
// append; the expected replies rely on that order.
HttpReply text(unsigned status, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers = {{"content-type", "text/plain"}};
    r.body = std::move(body);
    return r;
}

// The "?" and the last space are written even when query and body are empty. So "GET /a? " has 8
// bytes and "GET /a?x=1 " has 11, the lengths the tests expect.
Task<HttpReply> echo(HttpRequest req) { co_return text(200, req.method + " " + req.path + "?" + req.query + " " + req.body); }

Task<void> ticks(HttpRequest, std::shared_ptr<HttpStreamOut> out) {
    HttpHeaders head{{"content-type", "text/event-stream"}};
    // A false result means the head did not go out, so no chunk may follow.
    if (!co_await out->head(200, std::move(head))) co_return;
    co_await out->chunk("a");
    co_await out->chunk("");  // skipped: it would end the body
    co_await out->chunk("bc");
    // Writes the closing zero-length chunk, without which the client could not tell that the body
    // is complete.
    co_await out->last();
}

// An upgraded connection: what it was handed, written back raw.
Task<void> taken(HttpRequest req, std::shared_ptr<Conn> conn, std::string pending) {
    // The pending string holds bytes the server had already read past the request; they are no
    // longer in the socket, so the handler must get them this way.
    const std::string said = "taken " + req.path + " [" + pending + "]";
    co_await conn->stream->write(said);
    co_await conn->stream->close();
}

// Runs a server with the rows of routes() on a free loopback port. A test changes options first
// and then calls start or start_h2, since the options are handed over at that point.
class HttpServe : public ::testing::Test {
protected:
    ~HttpServe() override {
        // The handle is null when a test never started the server. Handlers use mu and waiting,
        // which are destroyed before rt, so the runtime is shut down here while both still exist.
        if (handle) handle->shutdown(0s);
        rt.shutdown();
    }
    void start() {
        net::ip::tcp::acceptor a(rt.io_context(), {net::ip::make_address("127.0.0.1"), 0});
        // Port 0 lets the system choose a free one, and the number must be read before the
        // acceptor is moved away.
        port = a.local_endpoint().port();
        // The tls pointer is null unless start_h2 filled it, and then the server speaks plain TCP.
        handle = serve_http(rt, std::move(a), tls, options, routes());
    }
    // Over TLS with a fresh self-signed certificate, offering HTTP/2 by ALPN.
    void start_h2() {
        const std::string key = folder / "key.pem", cert = folder / "cert.pem";
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                 "-subj /CN=localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        // The key and certificate files must exist before the context loads them, so a failed
        // command stops here.
        ASSERT_EQ(std::system(make.c_str()), 0);
        tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
        tls->use_certificate_chain_file(cert);
        tls->use_private_key_file(key, net::ssl::context::pem);
        // HTTP/2 needs both settings: the TLS context has to offer it during the handshake, and
        // the server has to be told to speak it. Both must be in place before start hands them
        // over.
        offer_http2(*tls);
        options.http2 = true;
        start();
    }
    // curl over TLS (the certificate unchecked), the protocol its options choose, the head shown.
    test::CurlResult curl(const std::string& args, const std::string& path) {
        return test::curl("-k -i " + args + " https://127.0.0.1:" + std::to_string(port) + path);
    }
    std::vector<HttpRoute> routes() {
        std::vector<HttpRoute> rows;
        rows.push_back({.method = "GET", .path = "/a", .handler = echo});
        rows.push_back({.method = "POST", .path = "/a/b", .handler = echo});
        // A prefix row takes the whole rest of the path, so /files/x/y reaches it.
        rows.push_back({.method = "GET", .path = "/files/", .match = PathMatch::Prefix, .handler = echo});
        // A segment row takes just one more path part: /img/k is served, while /img/k/l is not
        // found.
        rows.push_back({.method = "GET", .path = "/img/", .match = PathMatch::Segment, .handler = echo});
        // The guard runs before the handler. An empty result lets the request through, and a reply
        // is sent in the handler's place.
        rows.push_back({.method = "POST",
                        .path = "/guarded",
                        .guard = [](const HttpRequest& r) -> std::optional<HttpReply> {
                            if (r.header("x-key") == "k") return std::nullopt;
                            return text(401, "no key");
                        },
                        .handler = echo});
        // The row's own too_long answers instead of the server's, and the two texts differ so that
        // a test can tell which one ran.
        rows.push_back({.method = "POST",
                        .path = "/own-cap",
                        .too_long = [](const HttpRequest&) { return text(413, "own cap"); },
                        .handler = echo});
        rows.push_back({.method = "GET", .path = "/ticks", .stream = ticks});
        // The row has no handler, so a request that does not ask for an upgrade is answered as not
        // found.
        rows.push_back({.method = "GET", .path = "/up", .upgrade = taken});
        rows.push_back({.method = "GET", .path = "/close", .handler = [](HttpRequest) -> Task<HttpReply> {
                            auto r = text(200, "closing");
                            r.close = true;
                            co_return r;
                        }});
        rows.push_back({.method = "GET", .path = "/drop", .handler = [](HttpRequest) -> Task<HttpReply> {
                            HttpReply r;
                            r.drop = true;
                            co_return r;
                        }});
        // This handler would take 30 s, so the tests can see it being dropped when its peer
        // leaves. A wrong method on the row is refused without running it, and the connection
        // stays open.
        rows.push_back({.method = "POST",
                        .path = "/wait",
                        .waits = true,
                        .close_after = true,
                        .handler = [this](HttpRequest) -> Task<HttpReply> { return held(); }});
        return rows;
    }
    // Waits (30 s) as a row waiting on others would, counting the waits under way.
    Task<HttpReply> held() {
        net::steady_timer wait(co_await net::this_coro::executor, 30s);
        {
            // The lock is released before the wait below: the coroutine may resume on another
            // thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mu);
            ++waiting;
        }
        // The result comes back as a tuple, so a cancelled wait returns an error instead of
        // throwing, and the count below still goes down.
        co_await wait.async_wait(net::as_tuple(net::use_awaitable));
        {
            std::lock_guard lock(mu);
            --waiting;
        }
        co_return text(200, "answered");
    }
    int waiting_now() {
        // The handlers change the count on the runtime's threads while the test reads it from its
        // own.
        std::lock_guard lock(mu);
        return waiting;
    }

    // Sends the text over plain TCP and returns what came back, empty if nothing did. Tests that
    // expect no answer, or a connection left open, pass a shorter quiet time.
    std::string ask(const std::string& request, std::chrono::milliseconds quiet = 2000ms) {
        return test::raw_exchange(port, request, false, quiet);
    }

    Runtime rt{RuntimeOptions{2, 2}};
    // The function runs once for each fixture, so a test may change its options without touching
    // another's.
    HttpServeOptions options = [] {
        HttpServeOptions o;
        o.listener.name = "test";
        // A cap of 16 bytes makes 17 the smallest body refused, which is the length the tests
        // declare.
        o.limits.body = 16;
        o.drain_most = 1024;
        o.request_timeout = 1s;
        // A GET row also answers HEAD, which is why its allow header reads "GET,HEAD".
        o.get_answers_head = true;
        o.not_found = [](const HttpRequest&) { return text(404, "none"); };
        // The server passes the allowed methods already joined; the header is there only because
        // this function adds it.
        o.wrong_method = [](const HttpRequest&, const std::string& allow) {
            auto r = text(405, "wrong");
            r.headers.emplace_back("allow", allow);
            return r;
        };
        o.too_long = [](const HttpRequest&) { return text(413, "too long"); };
        // The mark shows on handlers' replies and on refusals, but not on the head of a stream or
        // on an upgraded connection.
        o.finish = [](HttpReply& r) { r.headers.emplace_back("x-every", "1"); };
        return o;
    }();
    std::shared_ptr<ListenerHandle> handle;
    std::shared_ptr<net::ssl::context> tls;
    test::TempFolder folder;
    std::uint16_t port = 0;
    std::mutex mu;
    int waiting = 0;
};

// A client's first bytes over HTTP/2: the preface, empty settings, and one request's HEADERS
// frame on stream 1 (each field a literal of the header compression, no body sent).
std::string h2_request_head(const std::string& method, const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra) {
    // HTTP/2 requires the fields that start with a colon to come first, so the extra ones are
    // appended after them.
    std::vector<std::pair<std::string, std::string>> fields = {{":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "localhost"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::string block;
    for (const auto& [name, value] : fields) {
        // A zero byte starts a field with a literal name, then come length and text of name and
        // value. So ":path" with "/a/b" is 0, 5, ":path", 4, "/a/b". One length byte is enough
        // only up to 126.
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    }
    auto frame = [](char type, char flags, char stream, const std::string& payload) {
        const auto n = payload.size();
        // A frame starts with nine bytes: the length in three, highest first, then type, flags and
        // a four-byte stream number. A payload of 300 bytes gives the length 0, 1, 44.
        return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), type, flags, 0, 0, 0, stream} +
               payload;
    };
    // The END_STREAM flag is left out, so the server must expect a body to follow.
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") + frame(1, 4, 1, block);  // SETTINGS; HEADERS, END_HEADERS
}

// Builds the whole reply expected when the connection closes after it. The comparison is byte for
// byte, so the header order matters, and extra must be complete lines with their line ends.
std::string reply(unsigned status, const std::string& reason, const std::string& body, const std::string& extra = "",
                  const std::string& type = "text/plain") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\ncontent-type: " + type + "\r\n" + extra +
           "x-every: 1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpServe, RoutesAndTheServersOwnAnswers) {
    start();
    const std::string close = "Connection: close\r\n";
    // For HEAD the expected length is 9, the size of "HEAD /a? " that the GET row's handler makes,
    // though no body is sent. The refusals over the cap say they close even though the request did
    // not ask for it.
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"GET /a?x=1 HTTP/1.1\r\n" + close + "\r\n", reply(200, "OK", "GET /a?x=1 ")},
        {"HEAD /a HTTP/1.1\r\n" + close + "\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-every: 1\r\nConnection: close\r\nContent-Length: 9\r\n\r\n"},
        {"POST /a/b HTTP/1.1\r\nContent-Length: 3\r\n" + close + "\r\nxyz", reply(200, "OK", "POST /a/b? xyz")},
        {"GET /files/x/y HTTP/1.1\r\n" + close + "\r\n", reply(200, "OK", "GET /files/x/y? ")},
        {"GET /img/k HTTP/1.1\r\n" + close + "\r\n", reply(200, "OK", "GET /img/k? ")},
        {"GET /img/k/l HTTP/1.1\r\n" + close + "\r\n", reply(404, "Not Found", "none")},
        {"GET /nothing HTTP/1.1\r\n" + close + "\r\n", reply(404, "Not Found", "none")},
        {"POST /a HTTP/1.1\r\nContent-Length: 0\r\n" + close + "\r\n", reply(405, "Method Not Allowed", "wrong", "allow: GET,HEAD\r\n")},
        {"GET /a/b HTTP/1.1\r\n" + close + "\r\n", reply(405, "Method Not Allowed", "wrong", "allow: POST\r\n")},
        {"POST /guarded HTTP/1.1\r\nContent-Length: 0\r\n" + close + "\r\n", reply(401, "Unauthorized", "no key")},
        {"POST /guarded HTTP/1.1\r\nx-key: k\r\nContent-Length: 0\r\n" + close + "\r\n", reply(200, "OK", "POST /guarded? ")},
        // Over the cap: refused unread, by the row's own rule or the server's; a wrong method first.
        {"POST /a/b HTTP/1.1\r\nContent-Length: 17\r\n\r\n", reply(413, "Payload Too Large", "too long")},
        {"POST /own-cap HTTP/1.1\r\nContent-Length: 17\r\n\r\n", reply(413, "Payload Too Large", "own cap")},
        {"PUT /a/b HTTP/1.1\r\nContent-Length: 17\r\n\r\n", reply(405, "Method Not Allowed", "wrong", "allow: POST\r\n")},
        {"GET /ticks HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"},
        // Kept alive, then closed as asked.
        {"GET /a HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n" + close + "\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-every: 1\r\nContent-Length: 8\r\n\r\nGET /a? " +
             reply(404, "Not Found", "none")},
        {"NOT HTTP\r\n\r\n", ""},
    };
    // The last row is no HTTP at all and gets no reply, not even an error.
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

TEST_F(HttpServe, AWaitingRowEndsWithItsPeerAndOnlyItsOwnReplyClosesTheConnection) {
    start();
    // A wrong method on the row is a refusal: the connection stays open for the next request.
    EXPECT_EQ(ask("GET /wait HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain\r\nallow: POST\r\nx-every: 1\r\nContent-Length: 5\r\n\r\nwrong" +
                  reply(404, "Not Found", "none"));
    // The peer leaves while the handler waits: the handler is dropped with it.
    EXPECT_EQ(ask("POST /wait HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 300ms), "");
    // Polls for at most 2 s, far less than the handler's 30 s, so a count of zero cannot come from
    // the wait running out.
    for (int i = 0; i < 200 && waiting_now() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(waiting_now(), 0);
}

TEST_F(HttpServe, FramingThatCouldHideARequestInABodyIsRefused) {
    start();
    // These refusals carry the server's own text and type, not those of the functions set in
    // options.
    const std::string plain = "text/plain; charset=utf-8";
    // Used when the end of the body is in doubt: a length next to chunked, chunked given twice, or
    // chunked not coming last.
    const std::string bad = reply(400, "Bad Request", "Bad request framing", "", plain);
    // Used when the order is valid but a coding is unknown, as gzip is here, alone or before
    // chunked.
    const std::string unsupported = reply(501, "Not Implemented", "Transfer-Encoding not supported", "", plain);
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", bad},
        {"POST /a/b HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", bad},
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", bad},
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /a HTTP/1.1\r\n\r\n", unsupported},
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", unsupported},
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", bad},
        // A final chunked is read as the body.
        {"POST /a/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nxyz\r\n0\r\n\r\n",
         reply(200, "OK", "POST /a/b? xyz")},
    };
    // The comparison also shows that no second reply came. The GET placed after the gzip head must
    // not be answered as a request of its own.
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

TEST_F(HttpServe, AHeadNotWholeByItsDeadlineClosesAndTheCapHolds) {
    options.listener.max_connections = 2;
    options.request_timeout = 300ms;
    start();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("GET /a HTTP/1.1\r\n", 5000ms), "");  // never finished: closed at the deadline
    // The exchange was given 5 s of quiet, so ending within 3 s means the server closed the
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    net::io_context ioc;
    std::vector<net::ip::tcp::socket> held;
    // These two send nothing, yet they take both places under the cap.
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(ioc);
        held.back().connect({net::ip::make_address("127.0.0.1"), port});
    }
    // Gives the server time to accept both before the third connection arrives.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask("GET /a HTTP/1.1\r\n\r\n", 1000ms), "");  // over the cap: closed as it arrived
    held.clear();
    // The server needs a moment to notice the closed sockets and free their places.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ask("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"), reply(200, "OK", "GET /a? "));
}

// The head's deadline runs from its first byte and a trickle does not move it; a connection
// that has sent nothing waits for the request's own.
TEST_F(HttpServe, AHeadThatTricklesIsCutAtItsDeadline) {
    options.request_timeout = 5s;
    // Much shorter than the request's 5 s, so the two connections below show which deadline
    // applies to which.
    options.head_timeout = 400ms;
    start();
    test::Flood idle(port, false, test::FloodKind::Bare, {"127.0.0.1"}, 1, "");
    // The head stops inside a header line, so it is begun but never complete.
    test::Flood slow(port, false, test::FloodKind::SlowHead, {"127.0.0.1"}, 1, "GET /a HTTP/1.1\r\nX: ");
    const auto began = std::chrono::steady_clock::now();
    while (slow.open() == 1 && std::chrono::steady_clock::now() - began < 4s) {
        // Sends a little more every 50 ms. If that moved the deadline of 400 ms, the connection
        // would stay open until the loop gives up at 4 s.
        slow.trickle();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    // This connection has sent no byte, so only the 5 s apply to it, and they have not passed yet.
    EXPECT_EQ(idle.open(), 1u);
}

TEST_F(HttpServe, AnUpgradeTakesTheConnectionAndARowsReplyMayCloseOrDropIt) {
    // Needed for the rows in HTTP/1.0, whose replies must start with that version.
    options.reply_in_request_version = true;
    start();
    const std::string upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n";
    const std::string closing =
        "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-every: 1\r\nConnection: close\r\nContent-Length: 7\r\n\r\nclosing";
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        // Handed over with the bytes that came after the request.
        {"GET /up HTTP/1.1\r\n" + upgrade + "\r\nfirst frame", "taken /up [first frame]"},
        // Not an upgrade (no Upgrade, or HTTP/1.0): the row has no reply of its own.
        {"GET /up HTTP/1.1\r\nConnection: close\r\n\r\n", reply(404, "Not Found", "none")},
        {"GET /up HTTP/1.0\r\n" + upgrade + "\r\n",
         "HTTP/1.0 404 Not Found\r\ncontent-type: text/plain\r\nx-every: 1\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nnone"},
        // HTTP/1.0 is answered in kind: kept only when asked.
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /a HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-every: 1\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\nGET /a? "
         "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-every: 1\r\nContent-Length: 8\r\n\r\nGET /a? "},
        // A reply that closes ends a kept connection; a dropped one is never written.
        {"GET /close HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n", closing},
        {"GET /drop HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n", ""},
    };
    // Some replies keep the connection open, so a short quiet time ends the exchange. Where a
    // second request follows /close or /drop, its missing answer shows that the connection ended.
    for (const auto& c : cases) EXPECT_EQ(ask(c.request, 500ms), c.reply) << c.request;
}

TEST_F(HttpServe, Http2ServesTheSameRowsAndRefusals) {
    start_h2();
    // Looks for pieces of the output instead of comparing the whole. The piece "onnection" lacks
    // its first letter to match either case, as HTTP/2 does not allow that header.
    struct Case {
        std::string args;
        std::string path;
        int status;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } cases[] = {
        {"--http2", "/a?x=1", 200, {"HTTP/2 200", "x-every: 1", "content-length: 11", "GET /a?x=1 "}, {"onnection"}},
        {"--http1.1", "/a?x=1", 200, {"HTTP/1.1 200", "GET /a?x=1 "}, {}},
        {"--http2 -I", "/a", 200, {"HTTP/2 200", "content-length: 9"}, {"GET /a"}},
        {"--http2 --data xyz", "/a/b", 200, {"POST /a/b? xyz"}, {}},
        {"--http2", "/files/x/y", 200, {"GET /files/x/y? "}, {}},
        {"--http2", "/img/k/l", 404, {"none"}, {}},
        {"--http2 -X POST", "/a", 405, {"allow: GET,HEAD", "wrong"}, {}},
        {"--http2 -X POST", "/guarded", 401, {"no key"}, {}},
        {"--http2 -X POST -H 'x-key: k'", "/guarded", 200, {"POST /guarded? "}, {}},
        // Over the cap, declared or not: the row's own refusal or the server's.
        {"--http2 --data 12345678901234567", "/a/b", 413, {"too long"}, {}},
        {"--http2 --data 12345678901234567", "/own-cap", 413, {"own cap"}, {}},
        {"--http2 -H 'Transfer-Encoding: chunked' --data-binary 12345678901234567", "/a/b", 413, {"too long"}, {}},
        {"--http2 -X PUT --data 12345678901234567", "/a/b", 405, {"allow: POST"}, {}},
        {"--http2", "/ticks", 200, {"HTTP/2 200", "content-type: text/event-stream", "\r\n\r\nabc"}, {}},
    };
    for (const auto& c : cases) {
        const auto r = curl(c.args, c.path);
        EXPECT_EQ(r.status, c.status) << c.args << " " << c.path;
        for (const auto& h : c.has) EXPECT_NE(r.body.find(h), std::string::npos) << c.args << " " << c.path << " lacks " << h << "\n" << r.body;
        for (const auto& h : c.lacks) EXPECT_EQ(r.body.find(h), std::string::npos) << c.args << " " << c.path << " has " << h;
    }
}

TEST_F(HttpServe, Http2DropsAWaitingRowWithItsStreamAndClosesAnIdleConnection) {
    options.request_timeout = 300ms;
    start_h2();
    // Curl gives up after one second, and status 0 means it had received no reply by then.
    EXPECT_EQ(curl("--http2 --max-time 1 -X POST", "/wait").status, 0);
    for (int i = 0; i < 200 && waiting_now() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(waiting_now(), 0);

    // A body declared over the cap and never sent: the refusal, then the close at the deadline;
    // the unread upload does not hold the connection.
    const auto refused_at = std::chrono::steady_clock::now();
    // The declared 100000 bytes are far over the cap of 16. The last argument is the protocol list
    // for the handshake: one length byte, 2, followed by "h2", three bytes in all.
    const std::string refused = test::raw_exchange(port, h2_request_head("POST", "/a/b", {{"content-length", "100000"}}), true,
                                                   5000ms, "localhost", std::string("\x02h2", 3));
    EXPECT_LT(std::chrono::steady_clock::now() - refused_at, 3s);
    // The reply comes in binary frames, so only its text is searched for.
    EXPECT_NE(refused.find("too long"), std::string::npos);

    // Chose HTTP/2, then asked nothing: the server's settings, then the close at the deadline.
    const auto began = std::chrono::steady_clock::now();
    // Sends nothing after the handshake, not even the preface, so what arrives is what the server
    // says unasked.
    const std::string got = test::raw_exchange(port, "", true, 5000ms, "localhost", std::string("\x02h2", 3));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Nine bytes are one whole frame header. The type stands after the three length bytes, at
    // index 3, so the size must be checked before it is read.
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[3], '\x04');  // a SETTINGS frame first
}

}  // namespace
}  // namespace ovik::core
