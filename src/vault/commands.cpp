#include "vault/commands.hpp"

#include "ipc/command_table.hpp"
#include "platform/shell.hpp"
#include "vault/cli_password.hpp"
#include "vault/account_name.hpp"
#include "vault/accounts.hpp"
#include "vault/credential_copy.hpp"
#include "vault/lock_hooks.hpp"
#include "vault/recovery.hpp"

namespace ovik::vault {
namespace {

bool cli_unlock_cmd(Vault& vault, std::string account_path) {
    return cli_unlock(vault, account_path, take_cli_password());
}

void vault_recover_cmd(Vault& vault, platform::CredentialStore& store, RecoveredKeyCheck& check,
                       std::string keychain_account, std::string mnemonic, std::string recovery_file_contents) {
    vault_recover(vault, store, keychain_account, std::move(mnemonic), std::move(recovery_file_contents), &check);
}

void vault_lock_cmd(Vault& vault, LockHooks& hooks, platform::CredentialStore& store, std::string account_path,
                    std::string keychain_account, bool forget) {
    hooks.run();
    vault_lock(vault, store, account_path, keychain_account, forget);
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    // Local account
    t.sync("vault_init", vault_init, {"accountPath", "keychainAccount", "username", "password", "remember"});
    t.async("vault_unlock_password", vault_unlock_password, {"accountPath", "keychainAccount", "password", "remember"});
    t.async("cli_unlock", cli_unlock_cmd, {"accountPath"});
    t.async("vault_verify_password", vault_verify_password, {"accountPath", "password"});
    t.sync("vault_lock", vault_lock_cmd, {"accountPath", "keychainAccount", "forget"});
    t.sync("vault_status", vault_status, {"accountPath", "keychainAccount"});
    t.sync("vault_is_unlocked", vault_is_unlocked);
    t.sync("account_forget", account_forget, {"accountPath", "keychainAccount", "pointerPath", "dataRoot", "accountId"});
    t.sync("account_set_password", account_set_password,
           {"accountPath", "keychainAccount", "username", "password", "remember"});

    // Credential-store copy and biometric prompt
    t.sync("vault_unlock", vault_unlock, {"keychainAccount"});
    t.sync("account_set_remember", account_set_remember, {"accountPath", "keychainAccount", "enabled"});
    t.sync("account_set_biometric", account_set_biometric, {"accountPath", "keychainAccount", "enabled"});
    t.async("biometric_available", biometric_available);
    t.async("biometric_authenticate", biometric_authenticate_cmd);

    // Recovery
    t.async("vault_recover", vault_recover_cmd, {"keychainAccount", "mnemonic", "recoveryFileContents"});
    t.sync("recovery_regenerate", recovery_regenerate);

    // Account name and legacy identity
    t.sync("account_set_username", account_set_username, {"accountPath", "username"});
    t.sync("migrate_legacy_identity", migrate_legacy_identity, {"newAppLocalDir", "documentsDir"});
}

}  // namespace ovik::vault
