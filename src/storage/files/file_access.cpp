/*
 * Carries out the page's exports, text saves and whole-file reads, with FileGrants deciding which
 * paths are allowed. Each operation first loads the stored folder grants, then has the path
 * checked, and only then opens something. Exports share one route: check and open the folder,
 * clean the name, pick a free one, write through the folder's descriptor. Callers get paths back
 * in the spelling they used, while the disk work uses the canonical path.
 */
#include "storage/files/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "core/file_read.hpp"
#include "storage/export_names.hpp"

namespace ovik::storage {
namespace {

namespace fs = std::filesystem;

// A page-named file is read whole, but only a regular file and at most this much.
constexpr std::size_t kReadMaxBytes = std::size_t{1} << 30;

// The folder as the caller gave it joined with a file name, with one separator.
std::string joined(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// An export folder checked, then opened (and made) without following links; answers the
// canonical folder, through whose descriptor every write goes.
struct ExportFolder {
    std::string real;
    core::UniqueFd fd;
};

ExportFolder export_folder_ready(FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& dir) {
    // The stored grants must be in place before the check, or a folder chosen in an earlier run
    // would be refused.
    grants.load(db, vault);
    std::string real = grants.export_folder(dir);
    core::UniqueFd fd = FileGrants::open_folder(real, true);
    return {std::move(real), std::move(fd)};
}

std::string write_export(const std::string& dir, const ExportFolder& folder, const std::string& filename,
                         std::span<const std::uint8_t> bytes) {
    // The free name is searched by full path, but only its last part is kept, because the write is
    // relative to the open folder.
    const std::string name = file_name_of(export_path(folder.real, export_command_name(filename)));
    core::write_atomic_at(folder.fd.get(), name, bytes);
    return joined(dir, name);
}

std::vector<std::uint8_t> read_whole(FileGrants& grants, const std::string& shown) {
    const OpenedFile file = grants.open_readable(shown);
    std::vector<std::uint8_t> bytes;
    // A failed open carries its error here and skips the read, so both kinds of failure get the
    // same text with the caller's own path in front. A refused path throws inside open_readable
    // instead.
    int err = file.error;
    if (!err) err = core::read_regular_fd(file.fd.get(), bytes, kReadMaxBytes);
    if (err) throw Error(shown + ": " + core::read_error_text(err));
    return bytes;
}

}  // namespace

std::string export_command_name(std::string_view filename) {
    std::string name = export_file_name(filename);
    // Cleaning keeps a leading dot, so this has to come after it: ".env" becomes "_env".
    if (name.starts_with('.')) name[0] = '_';
    return name;
}

std::string save_export(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir, std::string filename,
                        std::string content) {
    const ExportFolder folder = export_folder_ready(grants, db, vault, dir);
    return write_export(dir, folder, filename,
                        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::string save_export_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64) {
    const ExportFolder folder = export_folder_ready(grants, db, vault, dir);
    const auto bytes = core::base64_decode_checked(data_b64);
    return write_export(dir, folder, filename, bytes);
}

// Pieces of one export must come in order and with the same filename, since that name alone ties
// them together. For "a.zip" they gather in "a.zip.part", and the last piece renames it to
// "a.zip", or to "a (2).zip" when that name is taken.
std::string save_export_chunk(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64, bool first, bool last) {
    const ExportFolder folder = export_folder_ready(grants, db, vault, dir);
    const std::string name = export_command_name(filename);
    const std::string part = name + ".part";
    const auto bytes = core::base64_decode_checked(data_b64);

    // The first piece empties a part file left by an earlier attempt, and later ones append.
    // O_NOFOLLOW makes the open fail if the part name is a symbolic link.
    const int fd = ::openat(folder.fd.get(), part.c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (first ? O_TRUNC : O_APPEND), 0644);
    if (fd < 0) throw_os_error(errno);
    core::fd_write_all_or_close(fd, bytes);
    if (!last) {
        ::close(fd);
        return joined(dir, part);
    }
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // contents after a crash.
    if (::fsync(fd) != 0) {
        // Kept aside because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        throw_os_error(code);
    }
    ::close(fd);
    // The free name is looked up only now, so files that appeared while the pieces came in are
    // taken into account.
    const std::string final_name = file_name_of(export_path(folder.real, name));
    if (::renameat(folder.fd.get(), part.c_str(), folder.fd.get(), final_name.c_str()) != 0) throw_os_error(errno);
    return joined(dir, final_name);
}

std::string save_text_to(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path, std::string content) {
    grants.load(db, vault);
    const fs::path real = grants.save_target(path);
    // The parent folder is opened, and made if missing, only after save_target has accepted the
    // full path.
    const core::UniqueFd folder = FileGrants::open_folder(real.parent_path().string(), true);
    core::write_atomic_at(folder.get(), real.filename().string(),
                          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return path;
}

std::string read_file_b64(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path) {
    grants.load(db, vault);
    // Base64 spends 4 characters on 3 bytes, so a file of 900 MB becomes 1200 MB of text.
    // read_file_bytes passes the bytes on without that growth.
    return core::base64_encode(read_whole(grants, path));
}

ipc::RawBytes read_file_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path) {
    grants.load(db, vault);
    return ipc::RawBytes{read_whole(grants, path)};
}

}  // namespace ovik::storage
