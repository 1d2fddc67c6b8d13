#pragma once
// Opening vault folders and the start-of-vault step that db_init hands over to: it records the
// main vault and reopens the extra vault that was open last time.
#include <memory>
#include <optional>
#include <string>

namespace ovik::db {
class Connection;
class Db;
class DataRoot;
}  // namespace ovik::db
namespace ovik::media {
class ImagesDir;
}
namespace ovik::vault {
class Vault;
class VaultRegistry;
}  // namespace ovik::vault

namespace ovik::library {

using vault::Vault;

// "{root}/ovik.db" and "{root}/images".
std::string vault_db_path(const std::string& root);
std::string vault_images_path(const std::string& root);

// Opens (creating when new) the database of an extra vault's folder, refusing another
// account's vault and an account's main vault; attaches the main vault's database as `home`
// when `main_db` is given.
std::unique_ptr<db::Connection> vault_open_folder(const std::string& root, const std::optional<std::string>& main_db,
                                                  Vault& vault);

// Puts `conn` into Db (the replaced connection is checkpointed and closed) and moves DataRoot
// and ImagesDir to `root`.
void db_swap(db::Db& db, db::DataRoot& data_root, media::ImagesDir& images, std::unique_ptr<db::Connection> conn,
             const std::string& root);

// Run by db_init once the main vault's connection is in Db: records the main vault in the
// registry (and the home images folder in ImagesDir while an extra vault is open). Never fails.
void vaults_startup_check(db::Db& db, Vault& vault, vault::VaultRegistry& registry, db::DataRoot& data_root,
                          media::ImagesDir& images, const std::string& main_folder);

}  // namespace ovik::library
