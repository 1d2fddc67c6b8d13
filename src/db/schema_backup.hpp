#pragma once
// Copies of the database file taken before a schema upgrade, named "{db path}.bak-v{version}"
// (with "-wal" and "-shm" companions), of which five groups are kept.
#include <cstdint>
#include <string>

namespace ovik::db {

class Connection;

std::string schema_backup_name(const std::string& db_path, std::int64_t version);

// Folds the write-ahead log in, copies the file and its companions, logs the backup and prunes
// older ones. Does nothing when the database file is not on disk. Throws
// "pre-migration backup failed: ..." / "pre-migration backup (-wal) failed: ...".
void schema_backup_take(Connection& conn, const std::string& db_path, std::int64_t version);

// Keeps the backup of `version` and the four other groups with the highest versions; deletes
// the rest. Never fails; a failed deletion is logged.
void schema_backups_prune(const std::string& db_path, std::int64_t version);

}  // namespace ovik::db
