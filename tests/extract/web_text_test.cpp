// Web page text through the public fetch guard (its address policy given by constructor) and
// search-service requests, against loopback fakes.
#include "extract/web_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "extract/attachment_text.hpp"
#include "fakes/web_pages.hpp"

namespace ovik::extract {
namespace {

using namespace std::chrono_literals;

struct Web : ::testing::Test {
    core::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    core::HttpEngine http{rt};
    fakes::FakeWebPages pages;
    fakes::FakeSearchService search;
    // Loopback stands in for a public host here; everything else is as the program's.
    WebReader reader{models::GuardPolicy{[](const models::IpAddr&) { return false; }, models::system_lookup}, 3s};

    // Folds both results into one string, so a single comparison covers them: "ok:" marks a
    // returned text, and a bare message is what was thrown. The task is awaited inside the try,
    // which is what lets its exceptions be caught here.
    static core::Task<std::string> guarded(core::Task<std::string> task) {
        try {
            co_return "ok:" + co_await std::move(task);
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
    }
    std::string outcome(core::Task<std::string> task) {
        return boost::asio::co_spawn(rt.io_executor(), guarded(std::move(task)), boost::asio::use_future).get();
    }
    std::string page(const std::string& path) { return outcome(web_fetch_text(http, reader, pages.url(path))); }
    // A path containing "://" is used as a full address, which lets the tests pass ones the fake
    // service doesn't have; others are joined to the fake's own.
    std::string find(const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {},
                     std::optional<std::string> body = std::nullopt) {
        return outcome(web_search_http(http, method, path.find("://") == std::string::npos ? search.url(path) : path,
                                       std::move(headers), std::move(body)));
    }
};

TEST_F(Web, PagesAnswerTheirTextOrTheRightRefusal) {
    EXPECT_EQ(page("/wiki/Fox"), std::string("ok:") + fakes::FakeWebPages::article_text());
    EXPECT_EQ(page("/redirect"), std::string("ok:") + fakes::FakeWebPages::article_text());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/missing", "the site answered 404 Not Found"},
        {"/odd", "the site answered 599 <unknown status code>"},
        {"/declared-huge", "that page is too large to attach"},
        {"/over", "that page is too large to attach"},
        {"/scripts-only", "no readable text found on that page"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(page(path), want) << path;
    // This page is still accepted by the size check, but its text is cut to the cap and marked,
    // not refused.
    EXPECT_EQ(page("/exact"), "ok:" + std::string(kTextCap, 'a') + std::string(kTruncationMarker));
    EXPECT_EQ(page("/slow").rfind("couldn't read the page: ", 0), 0u);
    // The program's own policy refuses loopback.
    WebReader strict;
    // The same address succeeded above with the permissive reader, so only the policy can make the
    // difference.
    EXPECT_NE(outcome(web_fetch_text(http, strict, pages.url("/wiki/Fox"))).rfind("ok:", 0), 0u);
}

TEST_F(Web, SearchRequestsAreSentAsComposedAndAnsweredWhole) {
    for (const char* post : {"POST", "post", "Post"}) {
        const std::string got = find(post, "/echo", {{"X-Key", "k1"}}, "q=fox");
        ASSERT_EQ(got.rfind("ok:", 0), 0u) << got;
        // substr(3) drops the "ok:" mark. The answer's body is itself a string of JSON, so the
        // echo needs a second parse below.
        const auto answer = nlohmann::json::parse(got.substr(3));
        EXPECT_EQ(answer.begin().key(), "body");
        EXPECT_EQ(answer["status"], 200);
        const auto echo = nlohmann::json::parse(answer["body"].get<std::string>());
        EXPECT_EQ(echo["method"], "POST");
        EXPECT_EQ(echo["headers"]["X-Key"], "k1");
        EXPECT_EQ(echo["body"], "q=fox");
    }
    const auto put = nlohmann::json::parse(nlohmann::json::parse(find("PUT", "/echo").substr(3))["body"].get<std::string>());
    EXPECT_EQ(put["method"], "GET");
    // An error status isn't a failure here, unlike in a page fetch: it is handed back with the
    // body for the caller to judge. The literal relies on nlohmann::json writing object keys in
    // sorted order.
    EXPECT_EQ(find("GET", "/fail"), R"(ok:{"body":"{\"error\":\"busy\"}","status":500})");
    // The length is 3 for "ok:", 24 for the empty answer and 4 MiB of body, which holds only while
    // no body character needs a JSON escape. The larger answer below is refused whole, not cut.
    EXPECT_EQ(find("GET", "/exact").size(), 3 + std::string(R"({"body":"","status":200})").size() + (4u << 20));
    EXPECT_EQ(find("GET", "/big"), "the search answer was too large");
    EXPECT_EQ(find("GET", "ftp://127.0.0.1/x"), "only http(s) addresses can be searched");
    EXPECT_EQ(find("GET", "http://exa mple/"), "that doesn't look like a valid URL");
    EXPECT_EQ(find("GET", "http://127.0.0.1:1/").rfind("couldn't reach the search service: ", 0), 0u);
}

}  // namespace
}  // namespace ovik::extract
