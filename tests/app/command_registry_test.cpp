#include <gtest/gtest.h>

#include "app/app.hpp"
#include "ipc/command_spec.hpp"

// Every built body must take exactly the mode and argument keys of its table entry, or the
// page's calls would be decoded against the wrong keys.
TEST(CommandRegistry, EveryRegisteredBodyMatchesItsTableEntry) {
    ovik::ipc::CommandTable table;
    ovik::app::register_all_commands(table);
    EXPECT_FALSE(table.entries().empty());
    for (const auto& problem : ovik::ipc::check_against_specs(table)) ADD_FAILURE() << problem;
}
