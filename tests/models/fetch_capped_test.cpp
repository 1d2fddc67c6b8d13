// The capped download: the scheme rule, the bearer, statuses and the 40 MiB cap, declared or not.
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "models/capped_body.hpp"
#include "models/fetch_capped.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using test::error_of;

TEST(FetchBytesCapped, TheCapHoldsWithAndWithoutADeclaredLength) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    // A body of exactly the cap must pass and one byte more must fail, which pins the comparison
    // at the limit.
    s.route("GET", "/exact", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, std::string(kFetchBodyCap, 'a')); });
    s.route("GET", "/over", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, std::string(kFetchBodyCap + 1, 'a')); });
    s.route("GET", "/streamed", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.start(200);
        // Forty chunks of 1 MiB make 41943040 bytes, and the single byte written after the loop
        // goes past that. The loop stops early once write() reports failure, as it may when the
        // client has hung up.
        const std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 40 && r.write(chunk); ++i) {
        }
        r.write("b");
    });
    EXPECT_EQ(loop.run(fetch_bytes_capped(loop.http, s.url("/exact"), std::nullopt)).size(), kFetchBodyCap);
    // Both paths must give the same text, whether the excess shows in the declared length or while
    // the body is being read.
    for (const char* path : {"/over", "/streamed"})
        EXPECT_EQ(error_of([&] { loop.run(fetch_bytes_capped(loop.http, s.url(path), std::nullopt)); }), "Response too large (over 40 MB).")
            << path;
}

TEST(FetchBytesCapped, SchemeStatusAndBearer) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    s.route("GET", "/who", [](const fakes::ReceivedRequest& req, fakes::HttpReply& r) {
        // Echoes the authorization header as the body, so the test sees what was actually sent.
        r.respond(200, req.header("authorization").value_or("<none>"));
    });
    s.route("GET", "/same", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(304); });
    EXPECT_EQ(loop.run(fetch_bytes_capped(loop.http, s.url("/who"), std::string("tok"))), "Bearer tok");
    // An empty token counts as no token: the header is left out instead of being sent as a bare
    // "Bearer".
    EXPECT_EQ(loop.run(fetch_bytes_capped(loop.http, s.url("/who"), std::string())), "<none>");
    // 304 is not an error status in HTTP, yet it brings no body to use and is reported as a
    // failure like 404.
    EXPECT_EQ(error_of([&] { loop.run(fetch_bytes_capped(loop.http, s.url("/same"), std::nullopt)); }), "HTTP 304");
    EXPECT_EQ(error_of([&] { loop.run(fetch_bytes_capped(loop.http, s.url("/missing"), std::nullopt)); }), "HTTP 404");
    for (const char* url : {"HTTP://127.0.0.1/", "ftp://x/"})
        EXPECT_EQ(error_of([&] { loop.run(fetch_bytes_capped(loop.http, url, std::nullopt)); }), "Only http(s) URLs are supported.") << url;
    const std::string closed = "http://127.0.0.1:1/";
    // The text after the colon is the cause of the failed connection. It is left open, and just
    // the fixed start is compared.
    EXPECT_TRUE(error_of([&] { loop.run(fetch_bytes_capped(loop.http, closed, std::nullopt)); })
                    .starts_with("error sending request for url (" + closed + "): "));
}

}  // namespace
}  // namespace ovik::models
