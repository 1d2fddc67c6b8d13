// The folder's command bodies agree with the command table.
#include <gtest/gtest.h>

#include "vault/commands.hpp"
#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"

// The check returns a list of disagreements, so an empty list means that bodies and specifications
// match.
TEST(VaultCommands, MatchTheCommandTable) {
    ovik::ipc::CommandTable table;
    ovik::vault::register_commands(table);
    EXPECT_EQ(ovik::ipc::check_against_specs(table), std::vector<std::string>{});
    // Looks names up directly as well, so that a command absent from both sides, which leaves
    // nothing to disagree about, is still noticed.
    for (const char* name :
         {"vault_init", "vault_unlock_password", "cli_unlock", "vault_verify_password", "vault_lock", "vault_status",
          "vault_is_unlocked", "account_forget", "account_set_password", "vault_unlock",
          "account_set_remember", "account_set_biometric", "biometric_available", "biometric_authenticate",
          "vault_recover", "recovery_regenerate", "account_set_username", "migrate_legacy_identity"})
        EXPECT_NE(table.find(name), nullptr) << name;
}
