// The local API without sockets: the gate, the routes, the report checks and the stored record.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "models/local_api/local_api_config.hpp"
#include "core/ascii.hpp"
#include "core/runtime.hpp"
#include "models/local_api/local_api_gate.hpp"
#include "models/local_api/local_api_listener.hpp"

namespace ovik::models {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 47 characters, the same length and prefix as the tokens `local_api_patch_apply` makes.
const std::string kToken = "qel_" + std::string(43, 'T');

// A request as the serving core reads it: the query apart, header names in lower case.
core::HttpRequest head(http::verb method, std::string target, const Headers& headers) {
    core::HttpRequest h;
    h.method = std::string(http::to_string(method));
    const auto q = target.find('?');
    // Without a `?` the position is `npos`, and `substr` then takes the whole target as the path.
    h.path = target.substr(0, q);
    if (q != std::string::npos) h.query = target.substr(q + 1);
    for (const auto& [name, value] : headers) h.headers.emplace_back(core::ascii_lower(name), value);
    return h;
}

// Reply headers are matched by exact case, unlike the request headers, which `head` puts in lower
// case. An absent header and an empty one both give an empty string.
std::string header(const core::HttpReply& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "";
}

// The port must agree with the Host values used in the tests, since the gate compares the two. The
// last member is a callback that does nothing.
LocalApiServerState state(std::string token, bool unlocked) {
    return {std::make_shared<const std::string>(std::move(token)), 47823, kLocalApiBodyLimit,
            [unlocked] { return unlocked; }, [](const nlohmann::json&) {}};
}

// The refusal's status and error word, or 0 / "" when the request passes.
std::pair<unsigned, std::string> gate(const Headers& headers, const std::string& token = kToken,
                                      bool unlocked = true, const std::string& target = "/v1/status") {
    const auto refusal = local_api_gate(head(http::verb::get, target, headers), state(token, unlocked));
    if (!refusal) return {0, ""};
    // Checked here so that each refusal any test provokes must be JSON and must forbid caching.
    EXPECT_EQ(header(*refusal, "Content-Type"), "application/json");
    EXPECT_EQ(header(*refusal, "Cache-Control"), "no-store");
    return {refusal->status, nlohmann::json::parse(refusal->body).at("error").get<std::string>()};
}

// The checks run in the order origin, host, token, lock. A row that breaks one of them keeps the
// others valid, so the error word names the check under test.
TEST(LocalApiGate, RefusesInItsOrder) {
    const std::string host = "127.0.0.1:47823";
    const std::string bearer = "Bearer " + kToken;
    struct Case {
        const char* what;
        Headers headers;
        unsigned status;
        std::string error;
    };
    // An Origin header refuses the request by its mere presence, even when empty. Host must be one
    // of the accepted names with the port, byte for byte, so `LOCALHOST` fails where `localhost`
    // passes. The scheme word `Bearer` is case-sensitive too, but spaces around the token are
    // ignored. In "one byte off" the first 46 characters are right and the last is `U` instead of
    // `T`, so the length gives nothing away.
    const Case cases[] = {
        {"origin null", {{"Origin", "null"}, {"Host", host}, {"Authorization", bearer}}, 403, "origin"},
        {"origin empty", {{"Origin", ""}, {"Host", host}, {"Authorization", bearer}}, 403, "origin"},
        {"host without port", {{"Host", "127.0.0.1"}, {"Authorization", bearer}}, 403, "host"},
        {"host in capitals", {{"Host", "LOCALHOST:47823"}, {"Authorization", bearer}}, 403, "host"},
        {"ipv6 loopback", {{"Host", "[::1]:47823"}, {"Authorization", bearer}}, 403, "host"},
        {"host with a high byte", {{"Host", "127.0.0.1:47823\xC3\xA9"}, {"Authorization", bearer}}, 403, "host"},
        {"other port", {{"Host", "127.0.0.1:47824"}, {"Authorization", bearer}}, 403, "host"},
        {"no host", {{"Authorization", bearer}}, 403, "host"},
        {"localhost", {{"Host", "localhost:47823"}, {"Authorization", bearer}}, 0, ""},
        {"lower-case scheme", {{"Host", host}, {"Authorization", "bearer " + kToken}}, 401, "token"},
        {"extra spaces", {{"Host", host}, {"Authorization", "Bearer    " + kToken + "  "}}, 0, ""},
        {"no token", {{"Host", host}}, 401, "token"},
        {"one byte off", {{"Host", host}, {"Authorization", "Bearer " + kToken.substr(0, 46) + "U"}}, 401, "token"},
        {"a prefix of it", {{"Host", host}, {"Authorization", "Bearer " + kToken.substr(0, 20)}}, 401, "token"},
    };
    for (const auto& c : cases) EXPECT_EQ(gate(c.headers), std::make_pair(c.status, c.error)) << c.what;

    const Headers good = {{"Host", host}, {"Authorization", bearer}};
    // An empty listener token matches nothing, an empty presented one included.
    EXPECT_EQ(gate({{"Host", host}, {"Authorization", "Bearer "}}, ""), std::make_pair(401u, std::string("token")));
    EXPECT_EQ(gate(good, ""), std::make_pair(401u, std::string("token")));
    // The lock comes after the token.
    EXPECT_EQ(gate({{"Host", host}, {"Authorization", "Bearer wrong"}}, kToken, false),
              std::make_pair(401u, std::string("token")));
    // Only a caller with the right token learns that the vault is locked.
    EXPECT_EQ(gate(good, kToken, false), std::make_pair(423u, std::string("locked")));
    // The gate runs before routing: an unknown path with a wrong token is 401.
    EXPECT_EQ(gate({{"Host", host}}, kToken, true, "/v1/cards"), std::make_pair(401u, std::string("token")));
}

// What the listener's rows make of a request: the row's path, "wrong method" or "none".
std::string routed(http::verb method, const std::string& target) {
    // Declared before the rows that are built with it, so it is destroyed after them.
    PendingRequests pending;
    const auto rows = local_api_rows(std::make_shared<const LocalApiServerState>(state(kToken, true)), pending, {});
    const auto req = head(method, target, {});
    // The lookup goes by path alone and the method is compared afterwards, which is how a known
    // path with the wrong method is told from an unknown one.
    const auto* row = core::find_route(rows, req.path);
    if (row == nullptr) return "none";
    return row->method == req.method ? row->path : "wrong method";
}

TEST(LocalApiGate, RoutesAndReportChecks) {
    EXPECT_EQ(routed(http::verb::get, "/v1/status"), "/v1/status");
    EXPECT_EQ(routed(http::verb::get, "/v1/status?x=1"), "/v1/status");
    EXPECT_EQ(routed(http::verb::post, "/v1/status"), "wrong method");
    // HEAD is not accepted in place of GET.
    EXPECT_EQ(routed(http::verb::head, "/v1/status"), "wrong method");
    EXPECT_EQ(routed(http::verb::get, "/v1/bug-reports"), "wrong method");
    EXPECT_EQ(routed(http::verb::post, "/v1/bug-reports"), "/v1/bug-reports");
    EXPECT_EQ(routed(http::verb::get, "/v1/cards"), "none");
    // The body is compared as text, so the order of the members matters as well as their values.
    EXPECT_EQ(local_api_not_found().body, R"({"error":"not_found","message":"No such endpoint.","ok":false})");
    EXPECT_EQ(local_api_wrong_method(head(http::verb::post, "/v1/status", {})).status, 405u);

    struct Case {
        Headers headers;
        unsigned status;  // 0: passes
    };
    // The content type is compared without regard to case or parameters, and a missing one is
    // refused like a wrong one. A declared length of 35214677 still passes and one more is
    // refused, with a leading plus sign allowed. A length that overflows or is not a number passes
    // this check, as it yields no value to compare.
    const Case cases[] = {
        {{{"Content-Type", "Application/JSON; charset=utf-8"}}, 0},
        {{{"Content-Type", "multipart/form-data; boundary=x"}}, 0},
        {{{"Content-Type", "text/plain"}}, 415},
        {{}, 415},
        {{{"Content-Type", "application/json"}, {"Content-Length", "35214677"}}, 0},
        {{{"Content-Type", "application/json"}, {"Content-Length", "+35214678"}}, 413},
        {{{"Content-Type", "application/json"}, {"Content-Length", "99999999999999999999999"}}, 0},
        {{{"Content-Type", "application/json"}, {"Content-Length", "12x"}}, 0},
    };
    for (const auto& c : cases) {
        const auto refusal = local_api_report_checks(head(http::verb::post, "/v1/bug-reports", c.headers),
                                                     kLocalApiBodyLimit);
        EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    }

    // A status must have three digits; 99 and 1000 lie just outside and are replaced by 500.
    for (unsigned status : {0u, 99u, 1000u}) EXPECT_EQ(local_api_answer(status, "{}").status, 500u);
    EXPECT_EQ(local_api_answer(201, R"({"id":1})").status, 201u);
    EXPECT_EQ(local_api_answer(201, R"({"id":1})").body, R"({"id":1})");
}

TEST(LocalApiConfig, ReadsStrictlyAndWritesInOrder) {
    // Fixes the names, order and defaults of the stored text; a renamed member would no longer be
    // found in records written earlier.
    EXPECT_EQ(local_api_config_write({}),
              R"({"enabled":false,"port":47823,"token":"","allowDebugLog":false,"perHour":10})");
    const LocalApiConfig stored{true, 2000, "qel_x", true, 250};
    // A round trip with each field away from its default, so a field lost in writing or reading
    // would show. The rate of 250 is above what a patch would store.
    EXPECT_EQ(local_api_config_read(local_api_config_write(stored)), stored);
    // Unknown members are ignored; nothing is clamped on reading.
    EXPECT_EQ(local_api_config_read(R"({"port":80,"extra":[1]})").port, 80);
    // One bad member discards the whole record and gives the defaults. 70000 does not fit a 16-bit
    // port, and -1 and 1.5 are not unsigned integers.
    for (const char* unreadable :
         {"not json", "[]", R"({"enabled":"yes"})", R"({"port":70000})", R"({"port":-1})", R"({"perHour":1.5})",
          R"({"token":7})", R"({"enabled":true,"enabled":false})"})
        EXPECT_EQ(local_api_config_read(std::string(unreadable)), LocalApiConfig{}) << unreadable;
    EXPECT_EQ(local_api_config_read(std::nullopt), LocalApiConfig{});
}

TEST(LocalApiConfig, PatchBoundsPortAndRate) {
    // Ports below 1024 are raised to 1024, zero included; 1025 is kept.
    const std::pair<std::uint16_t, std::uint16_t> ports[] = {{80, 1024}, {1024, 1024}, {0, 1024}, {1025, 1025}};
    for (auto [given, stored] : ports) {
        LocalApiPatch p;
        p.port = given;
        EXPECT_EQ(local_api_patch_apply({}, p).port, stored) << given;
    }
    // The rate is held between 1 and 100, so 0 becomes 1 and 250 becomes 100.
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {{0, 1}, {37, 37}, {250, 100}, {100, 100}};
    for (auto [given, stored] : rates) {
        LocalApiPatch p;
        p.perHour = given;
        EXPECT_EQ(local_api_patch_apply({}, p).per_hour, stored) << given;
    }
    // Switching on makes the token once; switching off keeps it.
    LocalApiPatch on;
    on.enabled = true;
    const auto enabled = local_api_patch_apply({}, on);
    // The prefix of 4 characters and 43 more.
    EXPECT_EQ(enabled.token.size(), 47u);
    EXPECT_TRUE(enabled.token.starts_with("qel_"));
    // Switching on again must not replace the token, or clients that hold the old one would be
    // refused.
    EXPECT_EQ(local_api_patch_apply(enabled, on).token, enabled.token);
    LocalApiPatch off;
    off.enabled = false;
    EXPECT_EQ(local_api_patch_apply(enabled, off).token, enabled.token);
    // A patch with no field set changes nothing, and no token is made.
    EXPECT_EQ(local_api_patch_apply({}, {}), LocalApiConfig{});
}

}  // namespace
}  // namespace ovik::models
