/*
 * Registers a callback that counts closings, then calls the gate by account name or by command and
 * compares the count, so a connection that closes wrongly, or twice, shows as a number. The active
 * flag, the connection list and the environment switch outlive a single case, which is why the
 * fixture resets them before and after. The last case stands apart: it hands a password over
 * through a future and takes it back once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/cli_password.hpp"
#include "app/mcp_gate.hpp"

using namespace ovik;

namespace {

class BridgeGate : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QEL_MCP_ANY_ACCOUNT");
        app::bridge_set_active(true);
    }
    void TearDown() override {
        app::bridge_set_active(false);
        app::bridge_block();  // nothing closes while inactive; empty the list for the next test
        app::bridge_set_active(true);
        app::bridge_block();
        app::bridge_set_active(false);
        ::unsetenv("QEL_MCP_ANY_ACCOUNT");
    }
    int closed = 0;
    // The callback holds this fixture, so the list has to be emptied before the fixture is
    // destroyed.
    void connect() { app::bridge_add_connection([this] { ++closed; }); }
};

TEST_F(BridgeGate, AccountNames) {
    const struct {
        const char* name;
        bool closes;
    } cases[] = {
        {"qwivex", false}, {"QwIvEx", false}, {"ZANTO-MERIB", false}, {" qwivex", true},
        {"qwivex ", true}, {"qwivexx", true}, {"", true},           {"someone", true},
    };
    // An admitted name leaves its callback registered. Without the block that ends each round, the
    // three admitted names would leave three behind and " qwivex" would count 4 instead of 1.
    for (const auto& c : cases) {
        closed = 0;
        connect();
        app::bridge_account_check(c.name);
        EXPECT_EQ(closed, c.closes ? 1 : 0) << '"' << c.name << '"';
        app::bridge_block();  // leave the list empty
    }
}

TEST_F(BridgeGate, CommandBlocksOnlyWhenAskedAndOnlyWhileActive) {
    connect();
    app::mcp_gate(false);
    EXPECT_EQ(closed, 0);
    app::bridge_set_active(false);
    app::mcp_gate(true);
    EXPECT_EQ(closed, 0);
    app::bridge_set_active(true);
    testing::internal::CaptureStderr();
    app::mcp_gate(true);
    app::mcp_gate(true);  // the list is empty now: no second line
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(log, "[MCP][GATE] non-'qwivex' account in play \xE2\x80\x94 bridge connections closed\n");
}

TEST_F(BridgeGate, EnvironmentSwitchAdmitsEveryAccount) {
    ::setenv("QEL_MCP_ANY_ACCOUNT", "", 1);
    connect();
    app::bridge_account_check("someone");
    EXPECT_EQ(closed, 0);
}

TEST(CliPassword, TakenOnceAndEmptyCountsAsNone) {
    EXPECT_FALSE(app::take_cli_password());
    std::promise<app::PasswordBytes> piped;
    app::cli_password_expect(piped.get_future());
    piped.set_value({'p', 'w'});
    EXPECT_EQ(app::take_cli_password(), (app::PasswordBytes{'p', 'w'}));
    EXPECT_FALSE(app::take_cli_password());

    std::promise<app::PasswordBytes> empty;
    app::cli_password_expect(empty.get_future());
    empty.set_value({});
    EXPECT_FALSE(app::take_cli_password());

    // Destroying an unfulfilled promise leaves a broken_promise error in its future; taking the
    // password has to turn that into none, not throw.
    std::promise<app::PasswordBytes> broken;
    app::cli_password_expect(broken.get_future());
    { auto gone = std::move(broken); }
    EXPECT_FALSE(app::take_cli_password());
}

}  // namespace
