#pragma once
// A local account: its file (the data key wrapped under the password), creating it, unlocking
// it with the password (in the window or from the command line), checking the password,
// locking, status, forget, and changing the password. (Reset, which also closes the database,
// is library/vault_reset.hpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/credential_store.hpp"
#include "vault/recovery.hpp"
#include "vault/vault.hpp"

namespace ovik::vault {

inline constexpr const char* kNoLocalAccount = "no local account on this device";
inline constexpr const char* kIncorrectPassword = "incorrect password";

struct VaultStatus {
    bool has_keychain = false;
    bool has_account = false;
    std::optional<std::string> username;
    bool has_ovik_recovery = false;
    bool biometric = false;
};
void to_json(nlohmann::ordered_json& j, const VaultStatus& status);

// Wraps `key` under `password` (new salt, Argon2id 19456/2/1) and writes the account file,
// keeping the companion-site wrap and the biometric flag of the file there.
void account_wrap_write(const std::string& account_path, const std::string& username, std::string_view password,
                        const Key& key);

RecoveryInfo vault_init(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                        const std::string& keychain_account, const std::string& username, std::string password,
                        bool remember);
void vault_unlock_password(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                           const std::string& keychain_account, std::string password, bool remember);
// `password`: what take_cli_password gave (nothing: reply false).
bool cli_unlock(Vault& vault, const std::string& account_path, std::optional<std::vector<std::uint8_t>> password);
bool vault_verify_password(const std::string& account_path, std::string password);
// Empties the slot; with `forget`, drops the credential-store copy unless biometric keeps it.
void vault_lock(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                const std::string& keychain_account, bool forget);
VaultStatus vault_status(platform::CredentialStore& store, const std::string& account_path,
                         const std::string& keychain_account);
bool vault_is_unlocked(Vault& vault);
void account_forget(platform::CredentialStore& store, const std::string& account_path,
                    const std::string& keychain_account, const std::string& pointer_path, const std::string& data_root,
                    const std::string& account_id);
void account_set_password(Vault& vault, platform::CredentialStore& store, const std::string& account_path,
                          const std::string& keychain_account, const std::string& username, std::string password,
                          bool remember);

// The files of an account: the credential-store entry, the account file, the pointer, and the
// vault files of `data_root` when its owner marker names `account_id`. The account file and the
// pointer go only when each reads as its kind (an account file; one absolute path) and lies, not
// as a link, in the data folder or in `data_root`. Never fails.
void vault_data_wipe(platform::CredentialStore& store, const std::string& account_path,
                     const std::string& keychain_account, const std::string& pointer_path, const std::string& data_root,
                     const std::string& account_id);

}  // namespace ovik::vault
