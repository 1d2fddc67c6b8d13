/*
 * Loops over write() until a whole buffer is out, with a second form that closes the descriptor
 * and throws on failure.
 */
#include "core/fd_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/error.hpp"

namespace ovik::core {

int fd_write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted before any byte went out, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void fd_write_all_or_close(int fd, std::span<const std::uint8_t> bytes) {
    // The code is kept in a local because close() may change errno.
    const int failure = fd_write_all(fd, bytes);
    if (failure == 0) return;
    ::close(fd);
    if (failure > 0) throw_os_error(failure);
    throw Error("failed to write whole buffer");
}

}  // namespace ovik::core
