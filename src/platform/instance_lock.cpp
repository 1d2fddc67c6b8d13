/*
 * Opens or creates a lock file and takes a non-blocking flock on its descriptor, which the
 * returned object then owns. instance_lock_path chooses the file and try_acquire locks it. The
 * file stays on disk after release, because the lock lives in the kernel and not in the file's
 * existence.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {

std::optional<InstanceLock> InstanceLock::try_acquire(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        if (!fs::exists(path.parent_path(), ec)) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) throw Error(os_error_text(ec));
            fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
        }
    }
    int fd;
    do {
        // O_NOFOLLOW makes open fail when the last path component is a symbolic link, and
        // O_CLOEXEC keeps the lock from living on in a program started by exec.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return InstanceLock(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw_os_error(err);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

fs::path instance_lock_path(const fs::path& data_dir) {
    const std::string name = std::string(kAppIdentifier) + "-sim.lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return data_dir / name;
    return fs::path(runtime) / name;
}

}  // namespace ovik::platform
