#pragma once
// This device's sync folder: the sealed setting `sync_folder`, chosen by the page and read as
// the folder mailbox. A value from a phone's system picker ("content://...") is kept as it is
// but is no folder here.
#include <optional>
#include <string>

#include "db/db.hpp"
#include "sync/transport/folder_mailbox.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr const char* kNoFolderText = "Choose a sync folder first.";
inline constexpr const char* kPhoneFolderText = "That sync folder was chosen on a phone.";
inline constexpr const char* kFolderMissingText = "That folder does not exist.";

// The mailbox `<folder>/qel-sync/box` (not created or examined); kNoFolderText for a missing
// or blank setting, kPhoneFolderText for a phone's folder, kFolderMissingText for a stored
// path that is not absolute or holds a control character.
FolderMailbox sync_folder_box(const vault::Vault& vault, db::Db& db);

// Stores the trimmed absolute path of an existing directory, or deletes the setting for none
// or blanks; any other path (relative, or with a control character) is refused as
// kFolderMissingText. Setting a phone's folder that is already stored changes nothing.
void sync_folder_set(const vault::Vault& vault, db::Db& db, const std::optional<std::string>& path);

}  // namespace ovik::sync
