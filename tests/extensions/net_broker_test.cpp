// The broker end to end below the dispatcher: real database and settings, a clock moved by
// hand, and a loopback server added as the extension's local service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/ext_fixture.hpp"
#include "extensions/net_broker.hpp"
#include "fakes/http_server.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"

using namespace ovik;
using namespace ovik::extensions;
using namespace std::chrono_literals;
using test::failure_of;
using json = nlohmann::json;

namespace {

using test::kId;

// Joins a database, the broker state and a real HTTP server on loopback. `net` is built from
// `clock`, so `clock` has to stay declared before it.
struct Broker : ::testing::Test {
    test::ExtLibrary lib;
    test::ManualClock clock;
    NetState net{clock, {}, {}};
    test::HttpLoop loop;
    fakes::HttpServer server;
    std::string local_url;

    // Leaves the extension installed, granted and with a local service, but without a network
    // level. Each test picks the level itself, and the first one relies on none being set.
    void SetUp() override {
        lib.install(lib.package("1.0.0", {{"net", {"api.service.test"}}}));
        // An empty object is enough to count as a grant. The extension is granted in chats A and B
        // and also under "all", so tests can send either scope.
        const json grant = json::object();
        storage::settings_write(lib.db, lib.v.vault, "ext_grants",
                                json{{"chats", {{"A", {{kId, grant}}}, {"B", {{kId, grant}}}}},
                                     {"all", {{kId, grant}}}}
                                    .dump());
        // Without this entry a plain http URL to a loopback address would be refused by the plan
        // rules. The port is the one the server really listens on.
        net_local(lib.db, kId, "127.0.0.1", server.port(), true);
        server.route("*", "/*", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, "hi"); });
        local_url = server.url("/x");
    }
    // Goes through net_set_level with `net`, because setting a level also lifts a chat's block
    // after repeated denials, even when the level stays the same.
    void level(NetLevel l) { net_set_level(lib.db, net, kId, l); }

    // `user` says whether the user started the code that asks. An empty `scopes` is replaced by
    // the chat's own scope, so this helper can't send an empty list.
    json request(const std::string& chat, bool user, const std::string& url, std::vector<std::string> scopes = {},
                 const std::string& id = kId) {
        if (scopes.empty()) scopes = {"vode:" + chat};
        const json req = {{"method", "GET"}, {"url", url}};
        return json(loop.run(net_request(loop.http, lib.ext, lib.v.vault, lib.db, net, id, chat, scopes, user, req)));
    }
    json answer(const std::string& plan, Answer a, const std::string& id = kId) {
        return json(loop.run(net_answer(loop.http, lib.ext, lib.v.vault, lib.db, net, id, plan, a)));
    }
    // For answers that fail the command itself, with an ext_err code. A refused or denied request
    // is no such failure: it comes back as a normal outcome with its `error` set, and is read with
    // error_of.
    std::string answer_failure(const std::string& plan, Answer a, const std::string& id = kId) {
        return failure_of([&] { answer(plan, a, id); });
    }
    // A request held for review in `chat`, with a token to spare; its plan id.
    std::string held(const std::string& chat = "A", bool refill = true) {
        // Four seconds bring back one token, the one this request spends. Tests that hold many
        // plans would otherwise run into the rate limit.
        if (refill) clock.advance(4s);
        const json o = request(chat, true, local_url);
        // ASSERT can't be used in a function that returns a value. If there is no review, the
        // mismatch is recorded here and value() then throws on the null, which ends the test.
        EXPECT_TRUE(o["review"].is_object()) << o.dump();
        return o["review"].value("planId", "");
    }
};

// Empty when the outcome carries no error, so success can be compared as well.
std::string error_of(const json& o) { return o["error"].is_string() ? o["error"].get<std::string>() : ""; }
// Empty when nothing was logged, as for a request that is still held.
std::string decision_of(const json& o) { return o["log"].is_object() ? o["log"]["decision"].get<std::string>() : ""; }

}  // namespace

// Even a request started by the user to a registered local service is stopped. The refusal is
// logged, and the server sees no traffic.
TEST_F(Broker, BlockedUntilALevelIsSet) {
    const json o = request("A", true, local_url);
    EXPECT_EQ(error_of(o), "net_blocked");
    EXPECT_EQ(decision_of(o), "blocked");
    EXPECT_TRUE(server.requests().empty());
}

// The bucket holds five tokens and gains one in four seconds. Five requests pass, the sixth is
// limited, and one more passes after the wait. The server therefore counts 5 + 1 = 6, as the
// limited one was not sent.
TEST_F(Broker, LocalServiceGoesWithoutAskingWithinTheRateLimit) {
    level(NetLevel::Allowed);
    for (int i = 0; i < 5; ++i) {
        const json o = request("A", false, local_url);
        EXPECT_EQ(o["response"]["body"], "hi") << o.dump();
        EXPECT_EQ(decision_of(o), "allowed_host");
    }
    const json limited = request("A", false, local_url);
    EXPECT_EQ(error_of(limited), "net_rate_limited");
    EXPECT_EQ(decision_of(limited), "rate_limited");
    clock.advance(4s);
    EXPECT_EQ(request("A", false, local_url)["response"]["status"], 200);
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(Broker, ATokenIsSpentEvenWhenThePlanIsRefused) {
    level(NetLevel::Allowed);
    // Allows the host everywhere, so the request gets past the approval step and the http scheme
    // is what stops it.
    net_allow(lib.db, kId, "*", "api.service.test", true);
    const json o = request("A", false, "http://api.service.test/");
    EXPECT_EQ(error_of(o), "net_https_only");
    EXPECT_EQ(decision_of(o), "invalid");
    EXPECT_EQ(o["log"]["error"], "net_https_only");
    // Four requests empty the bucket only because the refused one already took a token: 1 + 4 = 5,
    // and the next is limited.
    for (int i = 0; i < 4; ++i) request("A", false, local_url);
    EXPECT_EQ(error_of(request("A", false, local_url)), "net_rate_limited");
}

// Under Ask, code that runs by itself gets an immediate refusal instead of a review. The form of
// the request is checked too, so an undeclared host answers with its own error and not with
// net_needs_approval.
TEST_F(Broker, CodeTheUserDidNotStartIsNeverHeld) {
    level(NetLevel::Ask);
    const json needs = request("A", false, "https://api.service.test/");
    EXPECT_EQ(error_of(needs), "net_needs_approval");
    EXPECT_EQ(decision_of(needs), "needs_approval");
    // Needing approval is logged as a decision. The log's error stays null, unlike for an invalid
    // request, where it repeats the code.
    EXPECT_TRUE(needs["log"]["error"].is_null());
    const json undeclared = request("A", false, "https://other.service.test/");
    EXPECT_EQ(error_of(undeclared), "net_undeclared_host");
    EXPECT_EQ(decision_of(undeclared), "invalid");
    // No token went: five user-started requests are still held.
    for (int i = 0; i < 5; ++i) held("A", false);
}

// While a plan is held, nothing is logged and nothing is sent, though its address is already
// looked up for the user to see. The answer sends it and uses up the id, so a second answer finds
// no plan and the server counts one request.
TEST_F(Broker, HeldPlansAreSentOnceOnTheAnswer) {
    level(NetLevel::Ask);
    const json o = request("A", true, local_url);
    ASSERT_TRUE(o["review"].is_object()) << o.dump();
    EXPECT_TRUE(o["log"].is_null());
    EXPECT_EQ(o["review"]["scope"], "vode:A");
    EXPECT_EQ(o["review"]["plan"]["addrs"][0]["ip"], "127.0.0.1");
    EXPECT_TRUE(server.requests().empty());
    const std::string id = o["review"]["planId"];
    const json sent = answer(id, Answer::Once);
    EXPECT_EQ(sent["response"]["body"], "hi");
    EXPECT_EQ(decision_of(sent), "allowed_once");
    EXPECT_EQ(answer_failure(id, Answer::Once), "ext_err:net_unknown_plan");
    EXPECT_EQ(server.requests().size(), 1u);
}

// The count is kept per chat, and an approval starts it again. After Deny, Deny, Once, Deny it
// stands at 1, the next denial makes it 2 without a block, and the one after that makes it 3 and
// blocks chat A.
TEST_F(Broker, ThreeDenialsInARowBlockTheChatUntilTheLevelChanges) {
    level(NetLevel::Ask);
    for (const auto a : {Answer::Deny, Answer::Deny, Answer::Once, Answer::Deny})
        EXPECT_FALSE(answer(held(), a)["streakBlocked"].get<bool>());
    EXPECT_FALSE(answer(held(), Answer::Deny)["streakBlocked"].get<bool>());
    const json third = answer(held(), Answer::Deny);
    EXPECT_EQ(error_of(third), "net_denied");
    EXPECT_EQ(decision_of(third), "denied");
    EXPECT_TRUE(third["streakBlocked"].get<bool>());
    // Waiting an hour rules out the rate limit as the reason for the refusal that follows. It also
    // shows that the block does not wear off in that time.
    clock.advance(1h);  // tokens back
    EXPECT_EQ(error_of(request("A", true, local_url)), "net_blocked");
    // Chat B can still hold a plan while A is blocked. The plan is taken before the level is set
    // again, so the last check proves that setting a level keeps held plans.
    const std::string other = held("B");
    level(NetLevel::Ask);
    EXPECT_FALSE(held("A").empty());
    EXPECT_EQ(decision_of(answer(other, Answer::Once)), "allowed_once");
}

TEST_F(Broker, AnswersAreCheckedAgainstOwnerAgeAndCount) {
    level(NetLevel::Ask);
    // The answer under a foreign id fails, and the plan is gone for its real owner as well.
    const std::string theirs = held();
    EXPECT_EQ(answer_failure(theirs, Answer::Once, "other.ext"), "ext_err:not_found");
    EXPECT_EQ(answer_failure(theirs, Answer::Once), "ext_err:net_unknown_plan") << "a failed answer drops the plan";

    const std::string old = held();
    // Exactly 600 seconds is already too old.
    clock.advance(600s);
    EXPECT_EQ(answer_failure(old, Answer::Once), "ext_err:net_unknown_plan");

    std::vector<std::string> ids;
    // Each hold moves the clock by 4 seconds, so the first plan is 64 seconds old at the end, far
    // from expiring. It is dropped by count: 16 plans are kept, and the 17th pushes out the
    // oldest.
    for (int i = 0; i < 17; ++i) ids.push_back(held());
    EXPECT_EQ(answer_failure(ids[0], Answer::Deny), "ext_err:net_unknown_plan");
    // net_denied proves that the second plan was still there, since a lost one would fail the
    // command.
    EXPECT_EQ(error_of(answer(ids[1], Answer::Deny)), "net_denied");
}

TEST_F(Broker, AlwaysStoresTheHostInThePlaceOfTheGrant) {
    level(NetLevel::Ask);
    // The request leans on the wide "all" grant, yet the review proposes the chat it came from as
    // the place. Always must store the host for that chat and not for everywhere.
    const json o = request("A", true, local_url, {"all"});
    ASSERT_EQ(o["review"]["scope"], "vode:A");
    const json sent = answer(o["review"]["planId"], Answer::Always);
    EXPECT_EQ(decision_of(sent), "allowed_host");
    EXPECT_EQ(lib.query_text("SELECT scope FROM ext_net_allow"), "vode:A");
    // Storing the host also lifts the level from ask to allowed, in the same way as net_allow
    // does.
    EXPECT_EQ(lib.query_text("SELECT level FROM ext_net_level"), "allowed");
}

// A plan may wait for minutes, so the conditions can change between asking and answering. The
// switch gives a blocked outcome, a withdrawn grant fails the command, and in neither case does
// the request go out.
TEST_F(Broker, TheSwitchAndTheGrantAreCheckedAgainAtAnswerTime) {
    level(NetLevel::Ask);
    const std::string id = held();
    lib.trust({{"anySource", true}, {"devMode", true}, {"blockNet", true}});
    const json o = answer(id, Answer::AlwaysAll);
    EXPECT_EQ(error_of(o), "net_blocked");
    // The answer was AlwaysAll, but a blocked one must leave no allowed host behind.
    EXPECT_EQ(lib.query_text("SELECT COUNT(*) FROM ext_net_allow"), "0");

    // Each call replaces the stored object whole, so leaving blockNet out turns the switch off
    // again.
    lib.trust({{"anySource", true}, {"devMode", true}});
    const std::string again = held();
    storage::settings_write(lib.db, lib.v.vault, "ext_grants", "{}");
    EXPECT_EQ(answer_failure(again, Answer::Once), "ext_err:denied");
    EXPECT_TRUE(server.requests().empty());
}

// Calls the decision directly with one set of rules and changes just the chat and the scopes. The
// host is allowed in chat A and for card C, so chat B needs approval until the card is among its
// scopes.
TEST_F(Broker, PlacesThatApply) {
    level(NetLevel::Allowed);
    net_allow(lib.db, kId, "vode:A", "api.service.test", true);
    net_allow(lib.db, kId, "card:C", "api.service.test", true);
    RequestContext ctx{kId, "A", {"vode:A"}, {"api.service.test"}, {}, false, false};
    {
        auto conn = lib.db.lock();
        ctx.rules = ext_net_rules_load(*conn, kId);
    }
    const ExtRequest req{"GET", "https://api.service.test/", {}, {}};
    // An empty `done` means the decision did not end the request, so it may go on. A filled one
    // carries the final outcome.
    EXPECT_FALSE(ext_net_decide(net, ctx, req).done) << "allowed in chat A";
    ctx.vode_id = "B";
    ctx.scopes = {"vode:B"};
    EXPECT_EQ(ext_net_decide(net, ctx, req).done->error, "net_needs_approval");
    ctx.scopes = {"vode:B", "card:C"};
    EXPECT_FALSE(ext_net_decide(net, ctx, req).done) << "allowed with the card";
}

// These three fail the command and leave no outcome to inspect: a member the request shape doesn't
// know, a scope without a grant behind it, and an extension that is not installed.
TEST_F(Broker, MalformedRequestsFailTheCommand) {
    level(NetLevel::Allowed);
    const json bad = {{"method", "GET"}, {"url", local_url}, {"extra", true}};
    EXPECT_EQ(failure_of([&] {
                  loop.run(net_request(loop.http, lib.ext, lib.v.vault, lib.db, net, kId, "A", {"vode:A"}, true, bad));
              }),
              "ext_err:bad_request");
    EXPECT_EQ(failure_of([&] { request("A", true, local_url, {"vode:Z"}); }), "ext_err:denied");
    EXPECT_EQ(failure_of([&] { request("A", true, local_url, {}, "other.ext"); }), "ext_err:not_found");
}
