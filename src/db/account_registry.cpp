/*
 * Reads and replaces one JSON file as a whole, without parsing it. The functions ending in _at
 * take a path; the other read and write apply them to account_registry_path().
 */
#include "db/account_registry.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::db {

std::string account_registry_path() { return (platform::app_data_dir() / "ovik-accounts.json").string(); }

std::string account_registry_read_at(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (const int err = core::read_file_errno(path, bytes); err != 0) {
        // Only a missing file counts as empty; a refused permission, for example, is thrown with
        // the system's text.
        if (err == ENOENT) return "";
        throw Error(os_error_text(err));
    }
    std::string text(bytes.begin(), bytes.end());
    if (!core::valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

void account_registry_write_at(const std::string& path, const std::string& contents) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has no parent, so there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // A folder that already exists leaves `ec` clear.
        if (ec) throw Error(os_error_text(ec));
    }
    core::write_atomic(path, std::string_view(contents));
}

std::string account_registry_read() { return account_registry_read_at(account_registry_path()); }

void account_registry_write(std::string contents) {
    account_registry_write_at(account_registry_path(), contents);
}

}  // namespace ovik::db
