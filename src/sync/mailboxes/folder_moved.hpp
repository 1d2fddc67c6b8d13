#pragma once
// What this device posted on the folder transport belongs to the folder it was posted in. When
// the person chooses another folder, the bookkeeping of the one before (its note, generations,
// address record and pictures, under the transport name "folder") would have the rounds take
// everything for posted already, and the new folder would never get them: it is forgotten, so
// the next round posts this device's note, changes and pictures there in full.
#include "db/db.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik::sync {

// Called with the mailbox the round or the mailbox command is about to use, under `sync_lock`.
// The first folder seen is only remembered.
void folder_moved_check(db::Db& db, const FolderMailbox& box);

}  // namespace ovik::sync
