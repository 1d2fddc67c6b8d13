#pragma once
// The proof a recovered key gives before it is installed: it must open the databases this
// device knows for the account, by the same key check as every database open.
#include <string>
#include <vector>

#include "db/data_root.hpp"
#include "vault/vault.hpp"

namespace ovik::library {

// The databases of the account of `keychain_account` that exist: the open data root's and
// the one its data-folder pointer (in `data_folder`) names ("dek-v1" or "" → "ovik-data-dir.txt",
// "dek-v1-{id}" → "ovik-data-dir-{id}.txt").
std::vector<std::string> recovery_databases(const db::DataRoot& root, const std::string& data_folder,
                                            const std::string& keychain_account);

// False when some database of recovery_databases() exists and `key` does not open it. An
// unencrypted database (converted on its next open) proves nothing and refuses nothing.
bool recovered_key_opens(const db::DataRoot& root, const std::string& data_folder,
                         const std::string& keychain_account, const vault::Key& key);

}  // namespace ovik::library
