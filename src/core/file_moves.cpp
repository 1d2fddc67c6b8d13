#include "core/file_moves.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "core/path_facts.hpp"

namespace ovik::core {
namespace fs = std::filesystem;

namespace {

// The callers delete the source right after a copy, so the copy is flushed to the disk first:
// a crash must not leave neither.
void copy_file_flushed(const fs::path& from, const fs::path& to) {
    durable_step("copy");
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw_os_error(ec);
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw_os_error(err);
    }
    ::close(fd);
}

}  // namespace

void move_file(const std::string& source, const std::string& target) {
    if (!path_exists(source)) return;
    if (path_exists(target)) throw Error("refusing to overwrite existing file: " + target);
    durable_step("move file");
    if (::rename(source.c_str(), target.c_str()) == 0) return;

    // Across volumes (or wherever the rename is refused): copy, then delete the source. A copy
    // cut short goes again: left in place it would pass for the moved file, and the next move
    // would refuse to replace it while the whole source waits unmoved.
    try {
        copy_file_flushed(source, target);
    } catch (...) {
        ::unlink(target.c_str());
        throw;
    }
    durable_step("unlink");
    if (::unlink(source.c_str()) != 0) {
        const std::string why = os_error_text(errno);
        ::unlink(target.c_str());
        throw Error(source + " is in use, so it was not moved (" + why + ")");
    }
}

void move_dir(const std::string& source, const std::string& target) {
    if (!path_exists(source)) return;
    durable_step("move folder");
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    copy_dir(source, target);
    durable_step("remove folder");
    std::error_code ec;
    fs::remove_all(source, ec);  // the copy is complete; leftovers at the source are harmless
}

void copy_dir(const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw_os_error(ec);

    fs::directory_iterator it(source, ec);
    if (ec) throw_os_error(ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path from = it->path();
        const std::string to = (fs::path(target) / from.filename()).string();
        std::error_code kind_ec;
        if (fs::is_directory(from, kind_ec))
            copy_dir(from.string(), to);
        else
            copy_file_flushed(from, to);
    }
    if (ec) throw_os_error(ec);
}

}  // namespace ovik::core
