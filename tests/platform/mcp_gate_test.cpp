/*
 * Checks which bridge connections the gate closes, using a counter that each registered close
 * callback raises. The active flag and the connection list live in the process and outlast a test,
 * so the fixture switches the bridge on before each test and empties the list after it. A test
 * registers a callback, then names an account, runs the gate command or blocks directly, and
 * compares the counter and, in places, stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/mcp_gate.hpp"

using namespace ovik;

namespace {

class BridgeGate : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QEL_MCP_ANY_ACCOUNT");
        platform::bridge_set_active(true);
    }
    void TearDown() override {
        platform::bridge_set_active(false);
        platform::bridge_block();  // nothing closes while inactive; empty the list for the next test
        platform::bridge_set_active(true);
        platform::bridge_block();
        platform::bridge_set_active(false);
        ::unsetenv("QEL_MCP_ANY_ACCOUNT");
    }
    int closed = 0;
    void connect() { platform::bridge_add_connection([this] { ++closed; }); }
};

TEST_F(BridgeGate, AccountNames) {
    // Letter case is ignored but the whole name must match: "QwIvEx" stays, while one blank or one
    // letter more closes.
    const struct {
        const char* name;
        bool closes;
    } cases[] = {
        {"qwivex", false}, {"QwIvEx", false}, {"ZANTO-MERIB", false}, {" qwivex", true},
        {"qwivex ", true}, {"qwivexx", true}, {"", true},           {"someone", true},
    };
    for (const auto& c : cases) {
        closed = 0;
        connect();
        platform::bridge_account_check(c.name);
        EXPECT_EQ(closed, c.closes ? 1 : 0) << '"' << c.name << '"';
        platform::bridge_block();  // leave the list empty
    }
}

TEST_F(BridgeGate, CommandBlocksOnlyWhenAskedAndOnlyWhileActive) {
    connect();
    platform::mcp_gate(false);
    EXPECT_EQ(closed, 0);
    // While inactive, the command leaves the connection registered, so the same one can be closed
    // once the flag is back.
    platform::bridge_set_active(false);
    platform::mcp_gate(true);
    EXPECT_EQ(closed, 0);
    platform::bridge_set_active(true);
    testing::internal::CaptureStderr();
    platform::mcp_gate(true);
    platform::mcp_gate(true);  // the list is empty now: no second line
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(log, "[MCP][GATE] non-'qwivex' account in play \xE2\x80\x94 bridge connections closed\n");
}

TEST_F(BridgeGate, AConnectionThatEndedByItselfIsNeitherClosedNorCounted) {
    // Adding 100 makes a wrong call to this callback visible: the final count would be 101, not 1.
    const auto gone = platform::bridge_add_connection([this] { closed += 100; });
    platform::bridge_remove_connection(gone);
    testing::internal::CaptureStderr();
    platform::bridge_block();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the list was empty
    connect();
    platform::bridge_block();
    EXPECT_EQ(closed, 1);
}

TEST_F(BridgeGate, EnvironmentSwitchAdmitsEveryAccount) {
    ::setenv("QEL_MCP_ANY_ACCOUNT", "", 1);
    connect();
    platform::bridge_account_check("someone");
    EXPECT_EQ(closed, 0);
}

}  // namespace
