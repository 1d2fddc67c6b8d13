#pragma once
// A backup file the page names for a preview or a restore: only one the user chose in a file
// dialog (the file grants), opened without following links and without blocking, and only a
// regular file, so a FIFO or a device cannot hold the call or feed it without end. The readers
// then open the already opened file through its descriptor's name, whatever the path has
// become since.
#include <string>

#include "core/unique_fd.hpp"
#include "db/db.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"

namespace ovik::backup {

class BackupSource {
public:
    // Throws the grants' refusal, the system's text when it does not open, or
    // "backup_not_backup" for what is not a regular file.
    BackupSource(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& path);

    // "/proc/self/fd/{n}": the opened file for backup_is_archive, ArchiveReader and the legacy reader.
    const std::string& path() const { return opened_path_; }

private:
    core::UniqueFd fd_;
    std::string opened_path_;
};

}  // namespace ovik::backup
