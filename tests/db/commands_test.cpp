// The folder's command bodies agree with the command table.
#include <gtest/gtest.h>

#include "db/commands.hpp"
#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"

TEST(DbCommands, MatchTheCommandTable) {
    ovik::ipc::CommandTable table;
    ovik::db::register_commands(table);
    // Compared with an empty vector rather than tested with empty(), so that a failure prints the
    // mismatches that the check returned.
    EXPECT_EQ(ovik::ipc::check_against_specs(table), std::vector<std::string>{});
    for (const char* name : {"db_card_count", "account_registry_read", "account_registry_write"})
        EXPECT_NE(table.find(name), nullptr) << name;
}
