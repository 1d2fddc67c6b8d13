#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"

namespace ovik::core {

namespace {

// Straight into `out`, sized by the file's length; a file that grows meanwhile (or whose length
// the system does not give) is read to its end all the same.
template <class Buffer>
int read_whole(const std::string& path, Buffer& out) {
    out.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;

    struct stat st {};
    std::size_t room = 64 * 1024;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t size = 0;
    for (;;) {
        if (out.size() < size + 1) out.resize(std::max(room, 2 * size));
        const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(size);
    return 0;
}

}  // namespace

int read_file_errno(const std::string& path, std::vector<std::uint8_t>& out) { return read_whole(path, out); }

int read_file_errno(const std::string& path, ByteBuffer& out) { return read_whole(path, out); }

int read_regular_fd(int fd, std::vector<std::uint8_t>& out, std::size_t max_bytes) {
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;  // a folder answers as a read of it did
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return kFileTooLarge;

    // Grown as bytes arrive, up to one byte past the limit (which tells a file that grew since
    // fstat): a file's stated size never reserves more than it holds.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    while (true) {
        if (done == out.size()) {
            if (done > max_bytes) break;
            out.resize(std::min(max_bytes + 1, std::max<std::size_t>(done * 2, 64 * 1024)));
        }
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            out.clear();
            return err;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > max_bytes) {
        out.clear();
        return kFileTooLarge;
    }
    out.resize(done);
    return 0;
}

int read_small_file_errno(const std::string& path, std::vector<std::uint8_t>& out, std::size_t max_bytes) {
    out.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    const int err = read_regular_fd(fd, out, max_bytes);
    ::close(fd);
    return err;
}

std::string read_error_text(int code) {
    if (code == kNotRegularFile) return "not a regular file";
    if (code == kFileTooLarge) return "file is too large";
    return os_error_text(code);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> out;
    if (const int err = read_file_errno(path, out)) throw_os_error(err);
    return out;
}

}  // namespace ovik::core
