#pragma once
// Moving an account's data to another folder: a whole data root while no database is open
// (no rollback: running it again finishes the job), and the open vault, which is closed,
// moved, reopened at its new place with its stored blob paths rewritten, and moved back and
// reopened at the old place after any failure. Paths inside a root are built as text.
#include <functional>
#include <string>
#include <string_view>

namespace ovik::db {
class Db;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::library {

// Moves ovik.db, its -wal and -shm, the claim marker and blobs, images, exports and
// folder-backups from one root to the other; the first failure is thrown.
void migrate_data_root(const std::string& old_root, const std::string& new_root);

// The steps of a move of the open vault where a failure can be injected (tests only).
using MoveStepHook = std::function<void(std::string_view step)>;

// Moves the open vault's database, companions, marker and folders; `Db` holds the new
// database afterwards, or the old one again after a failure (whose text is thrown). The
// move's journal goes into `journals` (see data_move_journal.hpp).
void data_dir_migrate(db::Db& db, vault::Vault& vault, const std::string& journals, const std::string& old_db, const std::string& new_db,
                      const std::string& old_blobs, const std::string& new_blobs, const std::string& old_images,
                      const std::string& new_images, const MoveStepHook& before_step = {});

}  // namespace ovik::library
