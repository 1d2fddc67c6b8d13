#pragma once
// What a backup file holds, read straight from it: nothing is staged, extracted or written
// into the library.
#include <string>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"

namespace ovik::backup {

// The BackupPeek record: cards, books, chats, images, folders, forge, stories, extensions,
// settings. Fails with "backup_incomplete", "backup_not_backup", an entry's read text or the
// system's text.
nlohmann::ordered_json backup_peek(db::DataRoot& root, std::string path);

}  // namespace ovik::backup
