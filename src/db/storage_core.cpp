#include "db/storage_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "db/no_rows.hpp"
#include "vault/crypto.hpp"

namespace ovik::db {
namespace fs = std::filesystem;

namespace {

bool has_metadata(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The callers delete the source right after a copy, so the copy is flushed to the disk first:
// a crash must not leave neither.
void copy_file_flushed(const fs::path& from, const fs::path& to) {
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

// The opened document, or nothing while the vault is locked or when it does not open.
std::optional<std::vector<std::uint8_t>> open_sealed(const vault::Vault& vault, const std::vector<std::uint8_t>& sealed) {
    try {
        return vault::open_with_vault_key(vault, sealed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string blobs_dir(const DataRoot& root) { return root.get() + "/blobs"; }

std::string new_id() {
    std::array<std::uint8_t, 16> bytes{};
    core::random_bytes(bytes);
    return core::hex(bytes);
}

std::optional<std::vector<std::uint8_t>> file_read_maybe_sealed(const vault::Vault& vault, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    if (!vault::looks_sealed(bytes)) return bytes;
    return open_sealed(vault, bytes);
}

std::optional<std::string> blob_read_open(const vault::Vault& vault, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    auto plain = open_sealed(vault, bytes);
    if (!plain) return std::nullopt;
    return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

std::vector<std::uint8_t> blob_missing_error(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const int err = core::read_file_errno(path, bytes);
    if (err == ENOENT)
        throw Error(
            "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
            "re-importing them.");
    if (err != 0) throw_os_error(err);
    return bytes;
}

std::string not_found_error(std::string_view kind, std::string_view id, const std::exception& db_failure) {
    if (dynamic_cast<const NoRows*>(&db_failure) != nullptr) {
        std::string text(kind);
        text += " not found: ";
        text += id;
        return text;
    }
    return error_text(db_failure);
}

std::string not_found_error(std::string_view kind, std::string_view id, std::exception_ptr db_failure) {
    try {
        std::rethrow_exception(db_failure);
    } catch (const std::exception& e) {
        return not_found_error(kind, id, e);
    } catch (...) {
        return error_text(std::current_exception());
    }
}

void move_file(const std::string& source, const std::string& target) {
    if (!has_metadata(source)) return;
    if (has_metadata(target)) throw Error("refusing to overwrite existing file: " + target);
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
    if (::unlink(source.c_str()) != 0) {
        const std::string why = os_error_text(errno);
        ::unlink(target.c_str());
        throw Error(source + " is in use, so it was not moved (" + why + ")");
    }
}

void move_dir(const std::string& source, const std::string& target) {
    if (!has_metadata(source)) return;
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    copy_dir(source, target);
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

}  // namespace ovik::db
