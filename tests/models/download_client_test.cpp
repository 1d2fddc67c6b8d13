// The download client's hand-followed redirects: the hop limit, the rule, relative targets,
// and the answer handed over before its body.
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "models/download_client.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

// "/r{i}" redirects to "/r{i+1}" up to "/r{last}", which answers 200 "done".
void chain(fakes::HttpServer& s, int last) {
    // With last = 10, /r0 to /r9 redirect and /r10 answers, which makes ten redirects and eleven
    // requests.
    for (int i = 0; i < last; ++i)
        s.route("GET", "/r" + std::to_string(i), [i](const fakes::ReceivedRequest&, fakes::HttpReply& reply) {
            // Even steps answer 307 and odd ones 302, so the status shows which kind of hop a
            // client stopped at.
            reply.respond(i % 2 ? 302 : 307, "", {{"Location", "/r" + std::to_string(i + 1)}});  // relative
        });
    s.route("GET", "/r" + std::to_string(last),
            [](const fakes::ReceivedRequest&, fakes::HttpReply& reply) { reply.respond(200, "done"); });
}

// Gives -1 when the request ended in a SendFailure, so that case cannot be mistaken for an HTTP
// status.
long status_of(test::HttpLoop& loop, const DownloadClient& c, const std::string& url) {
    auto r = loop.run(c.get(url));
    auto* a = std::get_if<std::unique_ptr<HttpAnswer>>(&r);
    return a ? (*a)->status() : -1;
}

TEST(DownloadClient, FollowsTenRedirectsAndNoMore) {
    test::HttpLoop loop;
    fakes::HttpServer ten, eleven;
    chain(ten, 10);
    chain(eleven, 11);
    const DownloadClient c = download_client(loop.http, [](const std::string&) { return true; });
    auto r = loop.run(c.get(ten.url("/r0"), {"accept: x/y"}));
    // The answer stays owned by r, which must outlive this reference. std::get throws if the
    // request failed, which ends the test.
    auto& answer = *std::get<std::unique_ptr<HttpAnswer>>(r);
    EXPECT_EQ(answer.status(), 200);
    // The length is known before the body is read: "done" is four bytes.
    EXPECT_EQ(answer.content_length(), 4u);
    EXPECT_EQ(loop.run(answer.read_all(100)), "done");
    EXPECT_EQ(ten.requests().size(), 11u);
    EXPECT_EQ(ten.requests().front().header("accept"), "x/y");
    EXPECT_EQ(ten.requests().front().header("user-agent"), "qel-vode/1.1.5");

    EXPECT_EQ(status_of(loop, c, eleven.url("/r0")), 307);  // the eleventh redirect (from /r10) is the answer
    // The requests are /r0 to /r10. /r11 would answer 200 but is not asked for.
    EXPECT_EQ(eleven.requests().size(), 11u);

    // A redirect the rule refuses is not an error: the redirecting answer itself comes back, here
    // the 307 of /r2.
    const DownloadClient refusing = download_client(loop.http, [](const std::string& url) { return !url.ends_with("/r3"); });
    EXPECT_EQ(status_of(loop, refusing, ten.url("/r0")), 307);  // /r2 to /r3 is refused
}

TEST(DownloadClient, NoAnswerTellsConnectFailuresApart) {
    test::HttpLoop loop;
    fakes::HttpServer s;
    // The URL is taken while the server still runs. After stop() its port no longer accepts
    // connections, which gives the connect failure.
    const std::string url = s.url("/x");
    s.stop();
    const DownloadClient c = download_client(loop.http, {});
    auto r = loop.run(c.get(url));
    ASSERT_TRUE(std::holds_alternative<SendFailure>(r));
    EXPECT_TRUE(std::get<SendFailure>(r).connect);

    fakes::HttpServer cut;
    // Here the connection succeeds and the request arrives before the server drops it, so the
    // failure must not count as a connect failure.
    cut.route("GET", "/x", [](const fakes::ReceivedRequest&, fakes::HttpReply& reply) { reply.abort(); });
    auto r2 = loop.run(c.get(cut.url("/x")));
    ASSERT_TRUE(std::holds_alternative<SendFailure>(r2));
    EXPECT_FALSE(std::get<SendFailure>(r2).connect);
}

}  // namespace
}  // namespace ovik::models
