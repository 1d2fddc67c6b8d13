/*
 * Resets a vault in a fixed order: the vault in memory is emptied, the database connection is
 * swapped out, and the stored data is wiped last, once `db` no longer holds a connection to it.
 */
#include "library/vault_reset.hpp"

#include "db/connection.hpp"
#include "db/db.hpp"
#include "vault/accounts.hpp"
#include "vault/vault.hpp"

namespace ovik::library {

void vault_reset(vault::Vault& vault, db::Db& db, platform::CredentialStore& store, const std::string& account_path, const std::string& keychain_account,
                 const std::string& pointer_path, const std::string& data_root, const std::string& account_id) {
    vault.take_and_wipe();
    db.swap(nullptr);  // the connection taken out closes here
    vault::vault_data_wipe(store, account_path, keychain_account, pointer_path, data_root, account_id);
}

}  // namespace ovik::library
