/*
 * Opens and writes sealed files piecewise, so this code deals only with descriptors, offsets and
 * errno while the blob functions do the cryptography.
 */
#include "core/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_write.hpp"
#include "core/error.hpp"

namespace ovik::core {

int open_sealed_file(const Key& key, const std::string& path, const PieceSink& sink, ByteBuffer& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The returned errno is copied before closer's destructor runs, so close cannot overwrite it.
    if (::fstat(fd, &st) != 0) return errno;
    // Each piece at its own offset: the tag is asked for out of turn.
    auto read = [fd](std::uint64_t offset, std::span<std::uint8_t> into) {
        // pread may give less than asked: if 100 bytes are wanted and 60 arrive, the next call
        // asks for 40 at offset + 60.
        for (std::size_t done = 0; done < into.size();) {
            const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os_error(errno);
            // End of file before the span is full, as when the file shrank after fstat.
            if (n == 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    // out is assigned only once the whole call has returned, so a throw leaves its old contents.
    out = open_blob_read(key, static_cast<std::uint64_t>(st.st_size), read, sink);
    return 0;
}

void write_sealed_file(const std::string& target, const Key& key, std::span<const std::span<const std::uint8_t>> parts,
                       const PieceSink& sink, mode_t mode) {
    write_atomic_pieces(
        target, [&](const AtomicPieceWriter& write) { seal_blob_parts_write(key, parts, sink, write); }, mode);
}

}  // namespace ovik::core
