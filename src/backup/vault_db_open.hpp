#pragma once
// Every backup-side database file (the export's snapshot connection, the restore's staging
// database) is opened under the vault's data key, written as a raw-key literal that is wiped
// after use and never logged.
#include <memory>
#include <string>

#include "db/connection.hpp"
#include "vault/vault.hpp"

namespace ovik::backup {

// Opens (creating when missing) and keys `path`; no migrations run. Fails with "vault is
// locked", core::WrongKey "could not open encrypted DB (wrong key?)" or the database's text.
std::unique_ptr<db::Connection> vault_db_open(const std::string& path, const vault::Vault& vault);

}  // namespace ovik::backup
