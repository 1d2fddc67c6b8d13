#include "storage/files/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "storage/export_names.hpp"

namespace ovik::storage {
namespace {

namespace fs = std::filesystem;

void make_folder(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw_os_error(ec);
}

// The folder as the caller gave it joined with a file name, with one separator.
std::string joined(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Checked, then created; answers the canonical folder.
std::string export_folder_ready(FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& dir) {
    grants.load(db, vault);
    std::string real = grants.export_folder(dir);
    make_folder(real);
    return real;
}

std::string write_export(const std::string& dir, const std::string& real, const std::string& filename,
                         std::span<const std::uint8_t> bytes) {
    const std::string target = export_path(real, export_command_name(filename));
    core::write_atomic(target, bytes);
    return joined(dir, file_name_of(target));
}

std::vector<std::uint8_t> read_whole(const std::string& shown, const std::string& real) {
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(shown + ": " + os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throw Error(shown + ": " + os_error_text(code));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throw_os_error(code);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string export_command_name(std::string_view filename) {
    std::string name = export_file_name(filename);
    if (name.starts_with('.')) name[0] = '_';
    return name;
}

std::string save_export(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir, std::string filename,
                        std::string content) {
    const std::string real = export_folder_ready(grants, db, vault, dir);
    return write_export(dir, real, filename,
                        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::string save_export_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64) {
    const std::string real = export_folder_ready(grants, db, vault, dir);
    const auto bytes = core::base64_decode_checked(data_b64);
    return write_export(dir, real, filename, bytes);
}

std::string save_export_chunk(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string dir,
                              std::string filename, std::string data_b64, bool first, bool last) {
    const std::string real = export_folder_ready(grants, db, vault, dir);
    const std::string name = export_command_name(filename);
    const std::string part = joined(real, name) + ".part";
    const auto bytes = core::base64_decode_checked(data_b64);

    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : O_APPEND), 0644);
    if (fd < 0) throw_os_error(errno);
    write_all(fd, bytes);
    if (!last) {
        ::close(fd);
        return joined(dir, name) + ".part";
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        throw_os_error(code);
    }
    ::close(fd);
    const std::string final_path = export_path(real, name);
    if (::rename(part.c_str(), final_path.c_str()) != 0) throw_os_error(errno);
    return joined(dir, file_name_of(final_path));
}

std::string save_text_to(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path, std::string content) {
    grants.load(db, vault);
    const std::string real = grants.save_target(path);
    make_folder(fs::path(real).parent_path().string());
    core::write_atomic(real, std::string_view(content));
    return path;
}

std::string read_file_b64(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path) {
    grants.load(db, vault);
    const std::string real = grants.readable(path);
    return core::base64_encode(read_whole(path, real));
}

ipc::RawBytes read_file_bytes(FileGrants& grants, db::Db& db, vault::Vault& vault, std::string path) {
    grants.load(db, vault);
    const std::string real = grants.readable(path);
    return ipc::RawBytes{read_whole(path, real)};
}

}  // namespace ovik::storage
