#pragma once
// vault_reset: the key slot emptied, the database closed, then the account's files wiped.
#include <string>

namespace ovik::db {
class Db;
}
namespace ovik::platform {
class CredentialStore;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::library {

void vault_reset(vault::Vault& vault, db::Db& db, platform::CredentialStore& store, const std::string& account_path, const std::string& keychain_account,
                 const std::string& pointer_path, const std::string& data_root, const std::string& account_id);

}  // namespace ovik::library
