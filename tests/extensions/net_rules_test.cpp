// Network rules on the real database: levels, allowed hosts per place, local services, and the
// grant and switch inputs read from the sealed settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/ext_fixture.hpp"
#include "extensions/net_rules.hpp"
#include "extensions/net_state.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;
using json = nlohmann::json;

namespace {

using test::kId;

struct Rules : ::testing::Test {
    test::ExtLibrary lib;
    NetState net;
    // One host is required and the other optional. Both are declared, so both can be allowed.
    void SetUp() override {
        lib.install(lib.package("1.0.0", {{"net", {"api.service.test", "opt.service.test"}},
                                          {"optional", {{"opt.service.test", "sometimes"}}}}));
    }
    json rules() { return json(net_rules(lib.db, kId)); }
    // Gives the refusal code, or an empty string when the change was accepted. With `on` false the
    // row is removed.
    std::string allow(const std::string& scope, const std::string& host, bool on = true) {
        return failure_of([&] { net_allow(lib.db, kId, scope, host, on); });
    }
    std::string local(const std::string& host, std::uint16_t port, bool on = true) {
        return failure_of([&] { net_local(lib.db, kId, host, port, on); });
    }
    // Writes the whole grants object, replacing what was stored before.
    void grants(const json& g) { storage::settings_write(lib.db, lib.v.vault, "ext_grants", g.dump()); }
};

}  // namespace

TEST_F(Rules, UnconfiguredIsBlockedAndOddWordsReadBlocked) {
    EXPECT_EQ(rules().dump(), R"({"allowed":[],"level":"blocked","local":[]})");
    // Reading the rules of an unknown extension gives the blocked level and no failure, whereas
    // setting a level for it is refused.
    EXPECT_EQ(json(net_rules(lib.db, "never.installed"))["level"], "blocked");
    {
        // The block ends the hold on the connection before rules() needs the database again.
        auto conn = lib.db.lock();
        // Written with SQL because net_set_level takes a NetLevel and so can't store a word in the
        // wrong case. Such a word must read as blocked, not as allowed.
        conn->exec("INSERT INTO ext_net_level (ext_id, level) VALUES ('test.ext', 'ALLOWED')");
    }
    EXPECT_EQ(rules()["level"], "blocked");
    EXPECT_EQ(failure_of([&] { net_set_level(lib.db, net, "never.installed", NetLevel::Ask); }), "ext_err:not_found");
    net_set_level(lib.db, net, kId, NetLevel::Ask);
    EXPECT_EQ(rules()["level"], "ask");
    net_set_level(lib.db, net, kId, std::nullopt);
    EXPECT_EQ(rules()["level"], "blocked") << "no level stores the starting level";
}

// Allowing a host implies consent where the user would have been asked, so ask becomes allowed. A
// blocked extension stays blocked, even with an allowed host on record.
TEST_F(Rules, AllowingLiftsAskButNotBlocked) {
    EXPECT_EQ(allow("*", "api.service.test"), "");
    EXPECT_EQ(rules()["level"], "blocked");
    net_set_level(lib.db, net, kId, NetLevel::Ask);
    // Remembered before the same host is allowed again, to show that the repeat keeps the row's
    // first time.
    const std::string first_at = lib.query_text("SELECT at FROM ext_net_allow");
    EXPECT_EQ(allow("*", "api.service.test"), "");
    EXPECT_EQ(allow("vode:chat", "opt.service.test"), "");
    EXPECT_EQ(rules()["level"], "allowed");
    EXPECT_EQ(lib.query_text("SELECT at FROM ext_net_allow WHERE scope='*'"), first_at) << "the first time stays";
    EXPECT_EQ(rules()["allowed"].dump(),
              R"([{"host":"api.service.test","scope":"*"},{"host":"opt.service.test","scope":"vode:chat"}])");
    EXPECT_EQ(allow("*", "api.service.test", false), "");
    // Neither the missing row nor the undeclared host x is an error when removing, so leftovers
    // can be cleared without checks.
    EXPECT_EQ(allow("vode:never", "x", false), "") << "removing a missing row succeeds";
    EXPECT_EQ(rules()["allowed"].size(), 1u);
}

// A place is "*" or one of the prefixes vode: and card: with a non-empty rest. The length limit
// counts the rest alone: 200 characters after card: pass and 201 don't. The word "all" belongs to
// grants and is no place here. The host must match a declared one exactly, capitals included.
TEST_F(Rules, PlacesAndHostsAreChecked) {
    struct Case {
        std::string place, host, answer;
    };
    const std::vector<Case> cases = {
        {"all", "api.service.test", "ext_err:bad_request"},
        {"vode:", "api.service.test", "ext_err:bad_request"},
        {"card:" + std::string(201, 'c'), "api.service.test", "ext_err:bad_request"},
        {"card:" + std::string(200, 'c'), "api.service.test", ""},
        {"vode:a\nb", "api.service.test", "ext_err:bad_request"},
        {"Card:x", "api.service.test", "ext_err:bad_request"},
        {"*", "undeclared.service.test", "ext_err:bad_request"},
        {"*", "API.service.test", "ext_err:bad_request"},
    };
    for (const auto& c : cases) EXPECT_EQ(allow(c.place, c.host), c.answer) << c.place.substr(0, 20) << " " << c.host;
}

TEST_F(Rules, LocalServicesAreStoredNormalised) {
    // Blanks around the name are trimmed and capitals lowered before storing, so later lookups and
    // removals need a single spelling.
    EXPECT_EQ(local("  LocalHost ", 8080), "");
    EXPECT_EQ(local("[::1]", 80), "");
    EXPECT_EQ(rules()["local"].dump(), R"([{"host":"[::1]","port":80},{"host":"localhost","port":8080}])");
    // Bad names are refused for removal as well, since the name is checked before `on` matters. A
    // port inside the host is refused even when it agrees with the port given.
    for (const std::string bad : {"a/b", "user@host", "host:90", ""})
        for (const bool on : {true, false}) EXPECT_EQ(local(bad, 90, on), "ext_err:net_bad_local") << bad;
    EXPECT_EQ(local("localhost", 0), "ext_err:net_bad_local");
    EXPECT_EQ(local("localhost", 8080, false), "");
    EXPECT_EQ(rules()["local"].size(), 1u);
}

// Each scope needs a matching grant, and one unbacked scope or an empty list is denied. The scope
// vode:X is accepted in a call from chat Y, so a scope need not name the current chat. The off
// list wins: the muted chat is denied in spite of the grant under "all".
TEST_F(Rules, GrantScopesMustBeBacked) {
    grants({{"chats", {{"X", {{kId, json::object()}}}}}, {"cards", {{"C", {{kId, json::object()}}}}},
            {"all", {{kId, json::object()}}}, {"off", {{"muted", {kId}}}}});
    auto check = [&](const std::string& chat, std::vector<std::string> scopes) {
        return failure_of([&] { ext_grants_load(lib.v.vault, lib.db, kId, chat, scopes); });
    };
    EXPECT_EQ(check("X", {"vode:X"}), "");
    EXPECT_EQ(check("Y", {"vode:X", "card:C", "all"}), "");
    EXPECT_EQ(check("muted", {"all"}), "ext_err:denied");
    EXPECT_EQ(check("X", {}), "ext_err:denied");
    EXPECT_EQ(check("X", {"vode:Y"}), "ext_err:denied");
    EXPECT_EQ(check("X", {"chat:X"}), "ext_err:denied");
    // Grants that can't be parsed count as no grants, so the answer is the ordinary denial and not
    // a parse error.
    storage::settings_write(lib.db, lib.v.vault, "ext_grants", "not json");
    EXPECT_EQ(check("X", {"vode:X"}), "ext_err:denied");
}

TEST_F(Rules, OptionalHostsAreUsableOnlyWhenTurnedOn) {
    const std::vector<std::string> net = {"api.service.test", "opt.service.test"};
    const std::map<std::string, std::string> optional = {{"opt.service.test", "why"}};
    const std::vector<std::string> scopes = {"vode:X"};
    // Runs the filter on a grants object alone, without the database, so each case shows all of
    // its input.
    auto usable = [&](const json& g) { return usable_hosts(g, kId, scopes, net, optional); };
    const std::vector<std::string> base = {"api.service.test"};
    // Without grants the required host stays usable and the optional one drops out.
    EXPECT_EQ(usable(nullptr), base);
    EXPECT_EQ(usable({{"optional", {{kId, {"opt.service.test"}}}}}), net);
    // With no optional entry for the extension, the net list in the grant of a scope in use can
    // turn the host on.
    EXPECT_EQ(usable({{"chats", {{"X", {{kId, {{"net", {"opt.service.test"}}}}}}}}}), net);
    // An optional entry that is an array decides alone.
    EXPECT_EQ(usable({{"optional", {{kId, json::array()}}}, {"chats", {{"X", {{kId, {{"net", {"opt.service.test"}}}}}}}}}),
              base);
}

// The switch is off when unset, and the string "true" doesn't turn it on. Just the JSON boolean
// does.
TEST_F(Rules, AppWideSwitchIsOnOnlyForTrue) {
    EXPECT_FALSE(ext_block_net_read(lib.v.vault, lib.db));
    lib.trust({{"anySource", true}, {"blockNet", "true"}});
    EXPECT_FALSE(ext_block_net_read(lib.v.vault, lib.db));
    lib.trust({{"anySource", true}, {"blockNet", true}});
    EXPECT_TRUE(ext_block_net_read(lib.v.vault, lib.db));
}
