// A phone's messages and actions on the open chat: the bodies they accept, the session before
// the action's name, and the events the page receives.
#include <gtest/gtest.h>

#include "remote/views/vode_actions.hpp"
#include "remote/phone_rows.hpp"
#include "support/recording_shell.hpp"

namespace ovik::test {
namespace {

using nlohmann::json;
using remote::HttpReply;
using core::HttpRequest;

// Has two devices, "open" with 600 seconds left and "gone" one second past its end. Tests either
// call a route directly or go through the rows, and then read what the recording shell received.
class RemoteVodeActions : public ::testing::Test {
protected:
    RemoteVodeActions() {
        const std::uint64_t now = s.now();
        s.devices.push_back({"open", "n", 1, 0, now + 600, ""});
        s.devices.push_back({"gone", "n", 1, 0, now - 1, ""});
    }
    // The cookie header is present even for an empty cookie, so that case tests an empty value and
    // not a missing header.
    static HttpRequest post(const std::string& cookie, const std::string& body,
                              const std::string& type = "application/json") {
        HttpRequest r;
        r.method = "POST";
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        r.headers.emplace_back("content-type", type);
        r.body = body;
        return r;
    }
    // Through the phone server's rows: the body's checks, then the session, then the route's own.
    HttpReply action(const std::string& cookie, const std::string& body, const std::string& type = "application/json") {
        HttpRequest r = post(cookie, body, type);
        r.path = "/api/vode/action";
        return rows.ask(std::move(r));
    }
    HttpReply send(const std::string& cookie, const std::string& body, const std::string& type = "application/json") {
        HttpRequest r = post(cookie, body, type);
        r.path = "/api/vode/send";
        return rows.ask(std::move(r));
    }
    // Work on the runtime ends here, while the shared state and the shell are still alive.
    ~RemoteVodeActions() override { rt.shutdown(); }

    RecordingShell shell;
    std::shared_ptr<remote::RemoteShared> shared = std::make_shared<remote::RemoteShared>(remote::RemoteEnv{&shell});
    // A short name for the object behind shared. Both must be declared before rows, whose
    // initializer runs its lambda at once and hands shared to the router state.
    remote::RemoteShared& s = *shared;
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    PhoneRows rows{rt, [this] {
                       auto state = std::make_shared<remote::RouterState>();
                       state->shared = shared;
                       return state;
                   }()};
};

// The text is neither trimmed nor interpreted: empty text, outer spaces and a leading slash
// command all arrive as sent. The payload is the bare string, not an object, and unknown keys in
// the body are ignored.
TEST_F(RemoteVodeActions, SendForwardsTheTextUnchanged) {
    for (const std::string text : {"", "  hi there  ", "/impersonate a hint"}) {
        const HttpReply r = remote::vode_send_route(s, post("open", json{{"text", text}, {"extra", 1}}.dump()));
        EXPECT_EQ(r.status, 202u);
        EXPECT_EQ(r.body, R"({"ok":true})");
        ASSERT_FALSE(shell.events().empty());
        EXPECT_EQ(shell.events().back(), std::make_pair(std::string("remote://send"), json(text)));
    }
    EXPECT_EQ(shell.count("remote://send"), 3);
}

// The page can rely on action, dir, index and text being there, with null for what the phone left
// out. Leaving a key out and sending null give the same event, and a foreign key such as x is
// dropped.
TEST_F(RemoteVodeActions, ActionsReachThePageWithAllFourKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"action":"stop"})", R"({"action":"stop","dir":null,"index":null,"text":null})"},
        {R"({"action":"swipe","index":12,"dir":-1,"text":null,"x":[]})", R"({"action":"swipe","dir":-1,"index":12,"text":null})"},
        {R"({"action":"edit","index":5})", R"({"action":"edit","dir":null,"index":5,"text":null})"},
        {R"({"action":"speak","text":"card-7","index":null})", R"({"action":"speak","dir":null,"index":null,"text":"card-7"})"},
        {R"({"action":"swipe","dir":2147483647})", R"({"action":"swipe","dir":2147483647,"index":null,"text":null})"},
    };
    for (const auto& [body, raised] : cases) {
        EXPECT_EQ(remote::vode_action_route(s, post("open", body)).status, 202u) << body;
        ASSERT_FALSE(shell.events().empty());
        EXPECT_EQ(shell.events().back().first, "remote://action");
        // Comparing the dumped text works because nlohmann::json sorts object keys, so the order
        // in which the phone sent them does not matter.
        EXPECT_EQ(shell.events().back().second.dump(), raised) << body;
    }
}

// The checks run as type (415), syntax (400), shape (422), session (401), then action name (400).
// Two cases with an expired session pin this down: a negative index gives 422, so the shape comes
// before the session, and an unknown action gives 401, so the session comes before the name.
TEST_F(RemoteVodeActions, RefusalsComeInTheirOrderAndRaiseNothing) {
    struct Case {
        const char* cookie;
        const char* body;
        const char* type;
        unsigned status;
    };
    // The dir cases lie one step outside the signed 32-bit range at either end; the largest value
    // inside it is accepted in the test above. Names are case-sensitive, so "Stop" is as unknown
    // as "regen".
    const Case cases[] = {
        {"open", R"({"action":"stop"})", "text/plain", 415},
        {"open", R"({"action":"stop")", "application/json", 400},
        {"gone", R"({"action":"edit","index":-1})", "application/json", 422},
        {"open", R"({"action":"edit","index":1.5})", "application/json", 422},
        {"open", R"({"action":"swipe","dir":2147483648})", "application/json", 422},
        {"open", R"({"action":"swipe","dir":-2147483649})", "application/json", 422},
        {"open", R"({"action":"edit","text":3})", "application/json", 422},
        {"open", R"({"index":1})", "application/json", 422},
        {"open", R"(["stop"])", "application/json", 422},
        {"gone", R"({"action":"regen"})", "application/json", 401},
        {"", R"({"action":"stop"})", "application/json", 401},
        {"open", R"({"action":"Stop"})", "application/json", 400},
        {"open", R"({"action":"regen"})", "application/json", 400},
    };
    for (const Case& c : cases) {
        const HttpReply r = action(c.cookie, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"locked"})");
        }
    }
    EXPECT_EQ(action("open", R"({"action":"Stop"})").body, R"({"error":"unknown action"})");
    // Sending follows the same order. A null or missing text is a wrong shape, unlike the empty
    // string, which is a valid message.
    const Case sends[] = {
        {"open", R"({"text":"x"})", "text/plain", 415},
        {"open", R"({"text":null})", "application/json", 422},
        {"open", R"({})", "application/json", 422},
        {"gone", R"({"text":"x"})", "application/json", 401},
    };
    for (const Case& c : sends) EXPECT_EQ(send(c.cookie, c.body, c.type).status, c.status) << c.body;
    // Holds for every request above, so a refused body never reaches the page, not even in part.
    EXPECT_TRUE(shell.events().empty());
}

// The device still has time left in its window, so the 401 comes from the closed vault alone.
TEST_F(RemoteVodeActions, AnUnlockedSendAfterTheVaultClosedIsLocked) {
    s.vault_open = false;
    EXPECT_EQ(send("open", R"({"text":"x"})").status, 401u);
    EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace ovik::test
