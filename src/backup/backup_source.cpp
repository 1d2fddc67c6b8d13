#include "backup/backup_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "backup/merge_copy.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/open_no_links.hpp"

namespace ovik::backup {

namespace {

// No grant reaches the application's own folder, where a join leaves its merge copy: that one
// file is read without one.
storage::OpenedFile merge_copy_open(const std::string& path) {
    storage::OpenedFile out;
    out.fd = core::open_no_links(path, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!out.fd || ::fstat(out.fd.get(), &st) != 0) out.error = errno;
    else if (!S_ISREG(st.st_mode)) out.error = S_ISDIR(st.st_mode) ? EISDIR : core::kNotRegularFile;
    if (out.error) out.fd.reset();
    return out;
}

}  // namespace

BackupSource::BackupSource(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& path) {
    grants.load(db, vault);
    storage::OpenedFile file = path == merge_copy_path() ? merge_copy_open(path) : grants.open_readable(path);
    // Neither an archive nor JSON can come from a FIFO or a device.
    if (file.error == core::kNotRegularFile) throw Error("backup_not_backup");
    if (file.error) throw Error(std::system_category().message(file.error));
    fd_ = std::move(file.fd);
    opened_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

}  // namespace ovik::backup
