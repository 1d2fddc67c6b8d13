#include "backup/backup_source.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/file_read.hpp"

namespace ovik::backup {

BackupSource::BackupSource(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& path) {
    grants.load(db, vault);
    storage::OpenedFile file = grants.open_readable(path);
    // Neither an archive nor JSON can come from a FIFO or a device.
    if (file.error == core::kNotRegularFile) throw Error("backup_not_backup");
    if (file.error) throw Error(std::system_category().message(file.error));
    fd_ = std::move(file.fd);
    opened_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

}  // namespace ovik::backup
