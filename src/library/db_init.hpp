#pragma once
// db_init, the command that opens the vault's database after an unlock: the legacy file moved
// in, a plaintext database converted, the library opened and migrated, the start-up vault
// check, then the background backfills.
#include <functional>
#include <optional>
#include <string>

namespace ovik::db {
class Db;
class DataRoot;
}  // namespace ovik::db
namespace ovik::ipc {
class EventSink;
}
namespace ovik::media {
class ImagesDir;
}
namespace ovik::vault {
class Vault;
class VaultRegistry;
}  // namespace ovik::vault

namespace ovik::library {

class Backfills;

// What db_init does besides the database work, so tests can watch it.
struct DbInitHooks {
    std::function<void()> on_upgrade;       // raises db-upgrading
    std::function<void()> start_backfill;   // starts the background backfills
};

// db_init's steps, given the states, the folder of the journals of moves of a library
// (data_move_journal.hpp) and the hooks.
void db_init_with(db::Db& db, vault::Vault& vault, vault::VaultRegistry& registry, db::DataRoot& root,
                  media::ImagesDir& images,
                  const std::string& db_path, const std::optional<std::string>& legacy_path,
                  const std::string& move_journals, const DbInitHooks& hooks);

// The command.
void db_init(ipc::EventSink& events, Backfills& backfills, db::Db& db, vault::Vault& vault,
             vault::VaultRegistry& registry, db::DataRoot& root, media::ImagesDir& images, std::string db_path,
             std::optional<std::string> legacy_path);

// The on_upgrade callback of db_init: emits db-upgrading with a null payload.
std::function<void()> emit_db_upgrading(ipc::EventSink& events);

}  // namespace ovik::library
