#include "backup/spare_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"

namespace ovik::backup {
namespace {

std::atomic<std::uint64_t> g_claims{0};

std::string spare_name(const std::string& folder, std::uint64_t seq) {
    return folder + "/spare." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
}

// Only a file as spare_files_make leaves it is written into: empty, private, no link to another
// file. It is not truncated on opening: ext4 would then write it out again when it is closed.
bool plain_private_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0600 && st.st_size == 0;
}

}  // namespace

std::optional<std::string> spare_file_fill(const std::string& folder, std::span<const std::uint8_t> bytes) {
    const std::string claimed = spare_name(folder, g_claims.fetch_add(1) + 1);
    if (::rename(spare_name(folder, 0).c_str(), claimed.c_str()) != 0) return std::nullopt;
    int fd;
    do {
        fd = ::open(claimed.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || !plain_private_file(fd)) {
        if (fd >= 0) ::close(fd);
        ::unlink(claimed.c_str());
        return std::nullopt;
    }
    core::durable_step("write");
    const int failure = core::fd_write_all(fd, bytes);
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (failure != 0 || !closed) {
        const int err = failure > 0 ? failure : errno;
        ::unlink(claimed.c_str());
        if (failure < 0) throw Error("failed to write whole buffer");
        throw_os_error(err);
    }
    return claimed;
}

void spare_files_make(const std::set<std::string>& folders) noexcept {
    for (const auto& folder : folders) {
        const int fd = ::open(spare_name(folder, 0).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        ::fchmod(fd, 0600);  // whatever the process's umask left of it
        ::close(fd);
    }
}

}  // namespace ovik::backup
