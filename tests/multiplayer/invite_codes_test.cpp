// Short invite codes against the loopback relay: parking, fetching once, deleting, and the
// refusal words; checks that fail before any request send nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/relay.hpp"
#include "multiplayer/relay/invite_codes.hpp"
#include "support/error_of.hpp"

namespace ovik::multiplayer {
namespace {

// Runs the client functions over a real HttpEngine against a FakeRelay owned by each test, so both
// sides are visible: what was thrown and what the relay received.
class InviteCodes : public ::testing::Test {
protected:
    // The engine is built on rt, so it is released before the runtime shuts down. The body runs
    // before member destruction, which keeps the relay alive through both steps.
    ~InviteCodes() override {
        http.reset();
        rt.shutdown();
    }
    RelayUrl url() const {
        return [base = relay.base()] { return "http://" + base.substr(5); };
    }
    // The fixed expiry lets a test compare the whole request body with a known number.
    std::string make(const std::string& payload, const std::string& token = "access-token") {
        return invite_code_make(*http, url(), token, payload, 1900000000);
    }
    core::Runtime rt;
    std::unique_ptr<core::HttpEngine> http = std::make_unique<core::HttpEngine>(rt);
    fakes::FakeRelay relay;
};

TEST_F(InviteCodes, ParkFetchOnceAndRevoke) {
    const std::string payload = "qel1:" + std::string(4091, 'x');  // exactly 4,096 bytes
    const auto code = make(payload);
    EXPECT_EQ(code.size(), 9u);
    const auto sent = relay.invite_requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.authorization, "Bearer access-token");
    // Compared as text. nlohmann::json sorts object keys by default, so the order in the
    // initializer does not matter, but an extra field or different spacing would fail.
    EXPECT_EQ(sent.body, nlohmann::json({{"payload", payload}, {"expires", 1900000000}}).dump());
    EXPECT_EQ(invite_code_fetch(*http, url(), code), payload);
    EXPECT_EQ(relay.invite_requests().at(1).authorization, "");  // fetched without credentials
    // A second fetch says the code was used, not that it is unknown, so the relay still remembers
    // it. That is also why the first revoke below succeeds and only the second one reports
    // code_unknown.
    EXPECT_EQ(test::error_of([&] { invite_code_fetch(*http, url(), code); }), "code_used");
    invite_code_revoke(*http, url(), "access-token", code);
    EXPECT_EQ(relay.invite_requests().back().method, "DELETE");
    EXPECT_EQ(test::error_of([&] { invite_code_revoke(*http, url(), "access-token", code); }), "code_unknown");
    EXPECT_EQ(test::error_of([&] { make("qel1:hello", "other"); }), "relay_auth");
}

TEST_F(InviteCodes, LocalChecksSendNothing) {
    // Set only if the client asks for the relay address, which shows that a check failed before
    // that point.
    bool asked = false;
    RelayUrl never = [&asked]() -> std::string {
        asked = true;
        return "http://127.0.0.1:9";
    };
    // One payload is a byte too long (5 + 4092 = 4097), one has another prefix and one lacks the
    // colon. All three share the word code_too_big.
    for (const std::string& payload : {"qel1:" + std::string(4092, 'x'), std::string("qel2:hello"), std::string("qel1")})
        EXPECT_EQ(test::error_of([&] { invite_code_make(*http, never, "t", payload, 1); }), "code_too_big");
    // The first two codes have 8 and 10 characters instead of 9. The rest have the right length
    // but end in a look-alike character: 0, O, 1, I, l or o.
    for (const std::string code : {"Qv7Kd2Mx", "Qv7Kd2Mx23", "Qv7Kd2Mx0", "Qv7Kd2MxO", "Qv7Kd2Mx1", "Qv7Kd2MxI", "Qv7Kd2Mxl", "Qv7Kd2Mxo"}) {
        EXPECT_EQ(test::error_of([&] { invite_code_fetch(*http, never, code); }), "code_unknown") << code;
        // Revoking a malformed code is a quiet no-op, while fetching one is an error.
        EXPECT_EQ(test::error_of([&] { invite_code_revoke(*http, never, "t", code); }), "<no error>") << code;
    }
    EXPECT_FALSE(asked);
    // A relay base the client may not use fails before any request.
    RelayUrl down = []() -> std::string { throw Error("relay_down"); };
    // The code is well formed, so the local check passes and the address callable is reached.
    EXPECT_EQ(test::error_of([&] { invite_code_fetch(*http, down, "Qv7Kd2Mx2"); }), "relay_down");
}

TEST_F(InviteCodes, RelayAnswersAndTheirWords) {
    struct Case {
        const char* op;  // "make", "fetch", "revoke"
        unsigned status;
        std::string body;
        const char* expect;
    };
    // The body's error word can decide the result, as the two 403 rows show. With an empty,
    // unparsable or unfamiliar body the status decides: 404 gives code_unknown and 500 gives
    // relay_down. A 200 still has to carry a usable value.
    const Case cases[] = {
        {"make", 200, R"({"code":"Qv7Kd2Mx"})", "relay_down"},  // 8 characters
        {"make", 200, "not json", "relay_down"},
        {"make", 429, R"({"error":"slow_down"})", "slow_down"},
        {"make", 413, R"({"error":"too_big"})", "code_too_big"},
        {"make", 503, R"({"error":"full"})", "relay_full"},
        {"make", 403, R"({"error":"brake"})", "relay_brake"},
        {"make", 403, R"({"error":"unverified"})", "relay_unverified"},
        {"make", 404, "", "code_unknown"},
        {"fetch", 410, R"({"error":"used"})", "code_used"},
        {"fetch", 500, "", "relay_down"},
        {"fetch", 200, "not json", "relay_down"},
        {"fetch", 200, R"({"payload":"hello"})", "code_unknown"},
        {"fetch", 404, R"({"error":"strange"})", "code_unknown"},
        {"revoke", 204, "", "<no error>"},
        {"revoke", 404, "", "code_unknown"},
        {"revoke", 500, "<html>", "relay_down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status) + " " + c.body);
        // Scripted anew for each row, since each row sends one request.
        relay.script_invite(c.status, c.body);
        const std::string op = c.op;
        const auto text = test::error_of([&] {
            if (op == "make") make("qel1:hello");
            else if (op == "fetch") invite_code_fetch(*http, url(), "Qv7Kd2Mx2");
            else invite_code_revoke(*http, url(), "access-token", "Qv7Kd2Mx2");
        });
        EXPECT_EQ(text, c.expect);
    }
    // No relay at all: fetching is offline, making a code finds the relay down.
    RelayUrl gone = [] { return std::string("http://127.0.0.1:9"); };
    EXPECT_EQ(test::error_of([&] { invite_code_fetch(*http, gone, "Qv7Kd2Mx2"); }), "code_offline");
    EXPECT_EQ(test::error_of([&] { invite_code_make(*http, gone, "t", "qel1:hello", 1); }), "relay_down");
}

}  // namespace
}  // namespace ovik::multiplayer
