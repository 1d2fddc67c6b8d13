// The pure rules of the account client: token payloads and expiry, the stored record's reading
// rules, refusal words, Retry-After, the renewal margin and the proxy's path rule.
#include <gtest/gtest.h>

#include "account/account_http.hpp"
#include "account/qel_api.hpp"
#include "account/qel_session.hpp"
#include "account/qel_token.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

using namespace ovik::account;

namespace {

std::string token_with(const std::string& payload_json, bool padded = false) {
    std::string p = ovik::core::base64url_encode(ovik::core::as_bytes(payload_json));
    if (padded) p += "==";
    return "h." + p + ".s";
}

}  // namespace

TEST(AccountRules, AccessExpiryFollowsLifetimeThenClaimThenDefault) {
    const std::int64_t T = 1'700'000'000'000;
    struct Case {
        std::string token;
        std::optional<std::int64_t> lifetime;
        std::int64_t exp;
        std::int64_t life;
    } cases[] = {
        {token_with(R"({"exp":2000000000})"), 3600, T + 3'600'000, 3'600'000},
        {token_with(R"({"exp":2000000000})"), std::nullopt, 2'000'000'000'000, 2'000'000'000'000 - T},
        {token_with(R"({"exp":2000000000})", true), std::nullopt, 2'000'000'000'000, 2'000'000'000'000 - T},
        {"no-dot", std::nullopt, T + 900'000, 900'000},
        {"h.@@@.s", std::nullopt, T + 900'000, 900'000},
        {token_with("not json"), std::nullopt, T + 900'000, 900'000},
        {token_with(R"({"exp":1.5})"), std::nullopt, T + 900'000, 900'000},
        {token_with(R"({"exp":1000})"), std::nullopt, 1'000'000, 0},
    };
    for (const auto& c : cases) {
        Stored s = session_from_tokens(nullptr, nullptr, c.token, "r", c.lifetime, "password", T);
        EXPECT_EQ(s.access_exp, c.exp) << c.token;
        EXPECT_EQ(s.lifetime_ms, c.life) << c.token;
        EXPECT_EQ(s.refreshed_at, T);
        EXPECT_FALSE(s.ended);
    }
}

TEST(AccountRules, TokenKindAndRefusedRefresh) {
    EXPECT_TRUE(token_is_qel(token_with(R"({"typ":"qel"})")));
    EXPECT_FALSE(token_is_qel(token_with(R"({"typ":"ovik"})")));
    EXPECT_FALSE(token_is_qel("no-dot-at-all"));
    EXPECT_FALSE(token_is_qel(token_with(R"(["typ","qel"])")));

    EXPECT_TRUE(refresh_refused(401, R"({"code":"bad_refresh"})"));
    EXPECT_FALSE(refresh_refused(401, R"({"code":"other"})"));
    EXPECT_FALSE(refresh_refused(400, R"({"code":"bad_refresh"})"));
    EXPECT_FALSE(refresh_refused(401, "<html>bad_refresh</html>"));
}

TEST(AccountRules, StoredRecordReadingRules) {
    const std::string base =
        R"("account":{"id":"a"},"access":"t","access_exp":5,"lifetime_ms":1,"refresh":"r","via":"password","signed_in_at":1,"refreshed_at":2)";
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(,"tier":"plus","extra":1})", true},
        {"{" + base + R"(,"ended":null})", true},
        {R"({"account":{},"access":"t","access_exp":5,"lifetime_ms":1,"refresh":"r","signed_in_at":1,"refreshed_at":2})", false},
        {"{" + base + R"(,"ended":3})", false},
        {R"({"account":{},"access":"t","access_exp":5.0,"lifetime_ms":1,"refresh":"r","via":"x","signed_in_at":1,"refreshed_at":2})", false},
        {R"({"account":{},"access":"t","access_exp":1e3,"lifetime_ms":1,"refresh":"r","via":"x","signed_in_at":1,"refreshed_at":2})", false},
        {R"({"account":{},"access":"t","access_exp":99999999999999999999,"lifetime_ms":1,"refresh":"r","via":"x","signed_in_at":1,"refreshed_at":2})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_read(c.text).has_value(), c.reads) << c.text;

    auto s = stored_read("{" + base + "}");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->tier.is_null());
    EXPECT_FALSE(s->ended);
    // Written back compactly in the record's order, without `ended` while unset.
    EXPECT_EQ(stored_write(*s), R"({"account":{"id":"a"},"tier":null,)" + base.substr(base.find("\"access\"")) + "}");
    EXPECT_EQ(session_view(*s).dump(), R"({"account":{"id":"a"},"tier":null,"via":"password","signed_in_at":1,"ended":null})");

    EXPECT_FALSE(tokens_read(R"({"accessToken":"a","refreshToken":"r","expiresIn":3600.0})"));
    EXPECT_EQ(tokens_read(R"({"accessToken":"a","refreshToken":"r","expiresIn":null})")->expires_in, std::nullopt);
}

TEST(AccountRules, RefusalWords) {
    struct Case {
        long status;
        std::string body;
        std::string word;
    } cases[] = {
        {429, R"({"code":"bad_email"})", "too_many_attempts"},
        {503, R"({"code":"email_busy"})", "email_busy"},
        {503, "{}", "unreachable"},
        {400, R"({"code":"weak_password"})", "weak_password"},
        {400, R"({"code":"bad_email"})", "bad_email"},
        {401, R"({"code":"invalid_credentials"})", "invalid_credentials"},
        {401, "<html></html>", "unreachable"},
    };
    for (const auto& c : cases) EXPECT_EQ(auth_refusal(c.status, c.body), c.word) << c.status << " " << c.body;
}

TEST(AccountRules, RetryAfterSeconds) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {"120", 120},          {"  120\t", 120}, {"+5", 5},  {"-5", std::nullopt},
        {"", std::nullopt},    {"1.5", std::nullopt},         {"18446744073709551616", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},      {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_parse(c.value), c.secs) << c.value;
}

TEST(AccountRules, RenewalMargin) {
    EXPECT_EQ(renewal_margin(600'000), 120'000);
    EXPECT_EQ(renewal_margin(60'000), 15'000);
    EXPECT_EQ(renewal_margin(10'000), 5'000);
}

TEST(AccountRules, ProxyPathsAndBodyCut) {
    for (const char* ok : {"/api/auth/devices", "/api/auth/devices/", "/api/auth/devices/d1", "/api/auth/ovik/link",
                           "/api/auth/ovik/linked", "/api/recovery/vaults"})
        EXPECT_TRUE(qel_api_path_allowed(ok)) << ok;
    for (const char* no : {"/api/auth/login", "/api/auth/refresh", "/api/auth/me", "/api/auth", "/api/authx",
                           "/auth/login", "api/recovery", "/api/recovery/../auth/me", "/api/x?u=http://h",
                           "/api/a\\b"})
        EXPECT_FALSE(qel_api_path_allowed(no)) << no;

    const std::string ascii(300'000, 'a');
    EXPECT_EQ(cut_at_char_boundary(ascii, kProxyBodyLimit).size(), 262'144u);
    // A three-byte character straddling the limit is left out whole.
    std::string straddle(262'143, 'a');
    straddle += "\xE2\x9C\x93";
    straddle += std::string(100, 'b');
    EXPECT_EQ(cut_at_char_boundary(straddle, kProxyBodyLimit).size(), 262'143u);
}

TEST(AccountRules, RequestBuildRules) {
    EXPECT_THROW(account_request_build("https://x", "get", "/api/x", std::nullopt, std::nullopt), ovik::Error);
    EXPECT_THROW(account_request_build("https://x", "PATCH", "/api/x", std::nullopt, std::nullopt), ovik::Error);
    auto bare = account_request_build("https://x", "GET", "/api/x", std::nullopt, std::nullopt);
    EXPECT_EQ(bare.url, "https://x/api/x");
    EXPECT_TRUE(bare.headers.empty());
    auto full = account_request_build("https://x", "PUT", "/api/x", std::string("{}"), std::string("tok"));
    EXPECT_EQ(full.headers, (ovik::core::HttpHeaders{{"authorization", "Bearer tok"}, {"content-type", "application/json"}}));
}
