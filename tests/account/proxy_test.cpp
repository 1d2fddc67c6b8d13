// The account proxy: which bearer goes out, the one retry after a 401, and the body cut.
#include <gtest/gtest.h>

#include "account/account_bench.hpp"
#include "account/qel_api.hpp"
#include "account/qel_sign_in.hpp"
#include "account/qel_session.hpp"

using namespace ovik;
using namespace ovik::account;
using test::AccountBench;
using test::failure;

namespace {

nlohmann::json api(AccountBench& b, const std::string& method, const std::string& path, bool auth,
                   std::optional<std::string> bearer = std::nullopt, std::optional<std::string> body = std::nullopt) {
    return nlohmann::json::parse(b.call(qel_api, method, path, std::move(body), auth, std::move(bearer)));
}

}  // namespace

TEST(AccountProxy, BearerRules) {
    AccountBench b;
    EXPECT_EQ(failure([&] { api(b, "GET", "/api/auth/devices", true); }), "not_signed_in");
    EXPECT_EQ(b.svc.requests().size(), 0u);
    EXPECT_EQ(failure([&] { api(b, "GET", "/api/auth/me", false); }), "Not a Qel Vevu API route.");

    b.svc.script("GET", "/api/open", 200, "{}");
    struct Case {
        std::optional<std::string> bearer;
        std::optional<std::string> header;
    } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"site-token", "Bearer site-token"}};
    for (const auto& c : cases) {
        api(b, "GET", "/api/open", false, c.bearer);
        EXPECT_EQ(b.svc.requests().back().header("authorization"), c.header);
        EXPECT_FALSE(b.svc.requests().back().header("content-type"));
    }
    // With a body, content-type is sent whatever the method.
    api(b, "DELETE", "/api/open", false, std::nullopt, std::string("{}"));
    EXPECT_EQ(b.svc.requests().back().header("content-type"), "application/json");

    b.call(qel_sign_in_password, std::string("ada@example.org"), std::string("correct horse"));
    const auto rec = *session_load(b.lib.v.vault, b.lib.db);
    auto answer = api(b, "GET", "/api/auth/devices", true, std::string("ignored"));
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(b.svc.requests().back().header("authorization"), "Bearer " + rec.access);
    EXPECT_EQ(failure([&] { api(b, "get", "/api/auth/devices", true); }), "Unsupported request method.");
}

TEST(AccountProxy, A401IsRetriedOnceOnlyWithANewToken) {
    AccountBench b;
    b.call(qel_sign_in_password, std::string("ada@example.org"), std::string("correct horse"));
    const auto rec = *session_load(b.lib.v.vault, b.lib.db);
    b.svc.script("GET", "/api/guarded", 401, R"({"code":"expired"})");
    auto answer = api(b, "GET", "/api/guarded", true);
    // Refreshed once and sent again with the new token; the second answer is final.
    EXPECT_EQ(answer["status"], 401);
    EXPECT_EQ(b.svc.count("/api/guarded"), 2u);
    EXPECT_EQ(b.svc.count("/api/auth/refresh"), 1u);
    EXPECT_NE(b.svc.requests().back().header("authorization"), "Bearer " + rec.access);

    // When the renewal gives the same token (inside the back-off after a failure), the first
    // 401 is final.
    b.svc.set_refresh_status(500);
    EXPECT_EQ(failure([&] { api(b, "GET", "/api/guarded", true); }), "unreachable");  // the failure time is noted
    const auto sent = b.svc.count("/api/guarded");
    auto again = api(b, "GET", "/api/guarded", true);
    EXPECT_EQ(again["status"], 401);
    EXPECT_EQ(b.svc.count("/api/guarded"), sent + 1);
    // With auth false a 401 comes back at once.
    api(b, "GET", "/api/guarded", false);
    EXPECT_EQ(b.svc.count("/api/guarded"), sent + 2);
}

TEST(AccountProxy, AnswerRecordCutsTheBodyAndCarriesRetryAfter) {
    AccountBench b;
    std::string big(262'143, 'a');
    big += "\xC3\xA9";  // straddles the limit
    big += std::string(300'000 - big.size(), 'b');
    b.svc.script("GET", "/api/big", 503, big, {{"Retry-After", " 30 "}});
    b.svc.script("GET", "/api/page", 404, "<html>gone</html>");
    const std::string text = b.call(qel_api, std::string("GET"), std::string("/api/big"), std::optional<std::string>(), false,
                                    std::optional<std::string>());
    EXPECT_TRUE(text.starts_with(R"({"body":")"));
    auto answer = nlohmann::json::parse(text);
    EXPECT_EQ(answer["body"].get<std::string>().size(), 262'143u);
    EXPECT_EQ(answer["retryAfter"], 30);
    EXPECT_EQ(answer["status"], 503);
    auto page = api(b, "GET", "/api/page", false);
    EXPECT_EQ(page, (nlohmann::json{{"body", "<html>gone</html>"}, {"retryAfter", nullptr}, {"status", 404}}));
}
