// The folder's command bodies agree with the command table.
#include <gtest/gtest.h>

#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"
#include "library/commands.hpp"

TEST(LibraryCommands, MatchTheCommandTable) {
    ovik::ipc::CommandTable table;
    ovik::library::register_commands(table);
    EXPECT_EQ(ovik::ipc::check_against_specs(table), std::vector<std::string>{});
    for (const char* name : {"db_init", "vault_reset"}) EXPECT_NE(table.find(name), nullptr) << name;
}
