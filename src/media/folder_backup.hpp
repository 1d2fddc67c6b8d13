#pragma once
// A sealed snapshot of how the library is organised (folder trees, each card's folder, the
// filing rows of the other libraries, the two library settings), written into
// "{root}/folder-backups" as "folders-{created_at}.zcfolders". Five snapshots are kept.
#include <string>

namespace ovik::db {
class Connection;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::media {

// Writes one snapshot and prunes older ones; gives the new file's name. The caller holds the
// connection. Throws the database's, the sealing's or the file system's text.
std::string folder_backup_write(db::Connection& conn, const vault::Vault& vault, const std::string& root,
                                const std::string& reason);

}  // namespace ovik::media
