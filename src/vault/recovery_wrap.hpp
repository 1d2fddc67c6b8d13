#pragma once
// Wraps of the data key outside the password wrap: the companion-site wrap in the account
// file (opened with the companion password or the site's recovery secret) and its portable
// recovery blob, and the restore copies kept on the account under a restore passphrase. Also
// the vault id that names a vault's copies. Argon2id runs wherever the caller runs these: the
// asynchronous callers put them on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "vault/vault.hpp"

namespace ovik::vault {

inline constexpr const char* kNoOvikRecovery = "no OVIK recovery is set up on this device";
inline constexpr const char* kInvalidRecoveryBlob = "invalid recovery blob";
inline constexpr std::size_t kRestorePassphraseMin = 12;

// Opens a recovery blob with `password` and installs its key in `slot`; `wrong_text` when the
// wrapped key does not open. The slot is untouched on failure.
void recovery_blob_open(Vault& slot, const std::string& blob_json, const std::string& password,
                        const std::string& wrong_text);
// 1: the blob opens to the vault's key; 0: to another key; 2: it cannot be told.
int recovery_blob_owner(const Vault& vault, const std::string& blob_json, const std::string& secret);

// Tries each copy's blob in order with `passphrase`: the first that opens to a key other than
// `open_key` gives that key; else "same_vault", "wrong_passphrase" or "bad_backup".
Key join_copies_open(const std::vector<std::string>& blobs, const std::string& passphrase, const Key& open_key);

// Commands.
void account_set_ovik_recovery(Vault& vault, std::string account_path, std::string ovik_password);
void account_clear_ovik_recovery(std::string account_path);
std::string ovik_recovery_export(std::string account_path);
void vault_unlock_ovik(Vault& vault, std::string account_path, std::string ovik_password);
std::string qel_restore_wrap(Vault& vault, std::string passphrase);
bool qel_restore_test(Vault& vault, std::string blob_json, std::string passphrase);
std::string qel_vault_id(Vault& vault);

}  // namespace ovik::vault
