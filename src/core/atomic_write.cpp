#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"

namespace ovik::core {
namespace {

std::atomic<std::uint64_t> g_seq{0};

void close_quietly(int fd) { ::close(fd); }

// A write that failed takes its temporary file with it: a part-written copy (of a secret, say)
// must not stay behind, nor fill the disk a little more with every retry.
[[noreturn]] void fail_and_remove(int fd, int dir, const std::string& tmp, int err) {
    if (fd >= 0) close_quietly(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    throw_os_error(err);
}

// Makes the rename itself durable; a failure here is not the write's failure.
void sync_parent_folder(const std::string& target) { fsync_folder(std::filesystem::path(target).parent_path().string()); }

}  // namespace

void fsync_folder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string atomic_temp_name(const std::string& target, std::uint64_t seq) {
    return target + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
}

std::uint64_t atomic_write_next_seq() { return g_seq.load(); }

namespace {

// `target` is a path, or with `dir` other than AT_FDCWD a name inside that folder. `produce`
// hands the content to its writer in order. Returns the temporary file written (and, with
// `sync`, flushed); none stays when this fails.
std::string write_temp(int dir, const std::string& target, const std::function<void(const AtomicPieceWriter&)>& produce,
                       mode_t mode, bool sync) {
    const std::string tmp = atomic_temp_name(target, g_seq.fetch_add(1));

    int fd;
    do {
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno);

    // A leftover temporary file keeps its old mode through O_TRUNC; never let a secret land
    // in a file wider than asked.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) {
        if (::fchmod(fd, st.st_mode & 07777 & mode) != 0) fail_and_remove(fd, dir, tmp, errno);
    }

    durable_step("write");
    try {
        produce([fd](std::span<const std::uint8_t> bytes) {
            const int failure = fd_write_all(fd, bytes);
            if (failure > 0) throw_os_error(failure);
            if (failure < 0) throw Error("failed to write whole buffer");
        });
    } catch (...) {
        close_quietly(fd);
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }

    if (sync) durable_step("fsync");
    if (sync && ::fsync(fd) != 0) fail_and_remove(fd, dir, tmp, errno);
    // After a successful fsync a close failure (other than an interruption, after which the
    // descriptor is gone anyway) still means the content is not trustworthy.
    if (::close(fd) != 0 && errno != EINTR) fail_and_remove(-1, dir, tmp, errno);
    return tmp;
}

// Renames `tmp` over `target`, removing it when that fails.
void place_temp(int dir, const std::string& tmp, const std::string& target) {
    durable_step("rename");
    if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) fail_and_remove(-1, dir, tmp, errno);
}

void replace_file(int dir, const std::string& target, const std::function<void(const AtomicPieceWriter&)>& produce,
                  mode_t mode, bool sync) {
    const std::string tmp = write_temp(dir, target, produce, mode, sync);
    place_temp(dir, tmp, target);
    if (!sync) return;
    if (dir == AT_FDCWD) sync_parent_folder(target);
    else ::fsync(dir);  // as sync_parent_folder: a refusal is not the write's failure
}

void replace_file(int dir, const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode, bool sync) {
    replace_file(dir, target, [bytes](const AtomicPieceWriter& write) { write(bytes); }, mode, sync);
}

}  // namespace

void write_atomic(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode) {
    replace_file(AT_FDCWD, target, bytes, mode, true);
}

void write_atomic_pieces(const std::string& target, const std::function<void(const AtomicPieceWriter&)>& produce,
                         mode_t mode) {
    replace_file(AT_FDCWD, target, produce, mode, true);
}

void write_atomic_at(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode) {
    replace_file(dir, name, bytes, mode, true);
}

void write_atomic_unsynced(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode) {
    replace_file(AT_FDCWD, target, bytes, mode, false);
}

std::string write_atomic_staged(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode) {
    return write_temp(AT_FDCWD, target, [bytes](const AtomicPieceWriter& write) { write(bytes); }, mode, false);
}

void write_atomic_place(const std::string& staged, const std::string& target) { place_temp(AT_FDCWD, staged, target); }

namespace {

// Runs `flush` (fsync, syncfs) on `path` opened for reading; throws the file system's text.
void flush_path(const std::string& path, int (*flush)(int)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno);
    const int rc = flush(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw_os_error(err);
}

}  // namespace

void sync_file_system(const std::string& path) {
    durable_step("syncfs");
    flush_path(path, ::syncfs);
}

void sync_written(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    durable_step("fsync");
    for (const auto& file : files) flush_path(file, ::fsync);
    for (const auto& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
}

void write_atomic(const std::string& target, std::string_view bytes, mode_t mode) {
    write_atomic(target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 mode);
}

}  // namespace ovik::core
