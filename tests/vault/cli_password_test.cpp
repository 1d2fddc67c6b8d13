/*
 * Checks that a password handed over through a future is given out once, and that an empty or
 * missing one counts as none.
 */
#include <gtest/gtest.h>

#include <future>

#include "vault/cli_password.hpp"

using namespace ovik;

namespace {

TEST(CliPassword, TakenOnceAndEmptyCountsAsNone) {
    EXPECT_FALSE(vault::take_cli_password());
    std::promise<vault::PasswordBytes> piped;
    vault::cli_password_expect(piped.get_future());
    piped.set_value({'p', 'w'});
    EXPECT_EQ(vault::take_cli_password(), (vault::PasswordBytes{'p', 'w'}));
    EXPECT_FALSE(vault::take_cli_password());

    std::promise<vault::PasswordBytes> empty;
    vault::cli_password_expect(empty.get_future());
    empty.set_value({});
    EXPECT_FALSE(vault::take_cli_password());

    std::promise<vault::PasswordBytes> broken;
    // Destroying the promise without a value makes the future throw; the caller must see no
    // password instead.
    vault::cli_password_expect(broken.get_future());
    { auto gone = std::move(broken); }
    EXPECT_FALSE(vault::take_cli_password());
}

}  // namespace
