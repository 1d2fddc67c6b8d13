/*
 * Tests a recovered key against the databases known for an account. Candidate folders come from
 * the open data root and from a pointer file whose name is derived from the keychain account;
 * those holding an "ovik.db" are tried one by one. Each trial uses a throwaway vault and
 * connection, so the key is not installed anywhere else.
 */
#include "library/recovered_key.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/crypto.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "vault/wipe_guard.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

constexpr std::string_view kDefaultEntry = "dek-v1";
constexpr std::size_t kPointerMaxBytes = 16 * 1024;

// "dek-v1-ab" gives "ovik-data-dir-ab.txt", while "dek-v1-" and names without the prefix give
// nothing. Ids with a path separator, a colon or a NUL are refused, so the result stays a plain
// file name inside the data folder.
std::optional<std::string> pointer_name(const std::string& keychain_account) {
    if (keychain_account.empty() || keychain_account == kDefaultEntry) return std::string("ovik-data-dir.txt");
    const std::string prefix = std::string(kDefaultEntry) + "-";
    if (!keychain_account.starts_with(prefix) || keychain_account.size() == prefix.size()) return std::nullopt;
    const std::string id = keychain_account.substr(prefix.size());
    if (id.find_first_of("/\\:") != std::string::npos || id.find('\0') != std::string::npos) return std::nullopt;
    return "ovik-data-dir-" + id + ".txt";
}

std::optional<std::string> pointed_folder(const fs::path& pointer) {
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(pointer.string(), bytes, kPointerMaxBytes) != 0) return std::nullopt;
    const std::string text(bytes.begin(), bytes.end());
    if (!core::valid_utf8(text)) return std::nullopt;
    const std::string_view dir = core::trim_unicode_space(text);
    if (dir.empty()) return std::nullopt;
    // `dir` is only a view, so its text is copied out before the local buffer goes.
    return std::string(dir);
}

// The key check of every database open, on a connection of its own that changes nothing.
bool key_opens(const std::string& path, const vault::Key& key) {
    vault::Vault probe;
    probe.install(key);
    std::string literal = db::key_literal(probe);
    // Declared after the string it guards, so it is destroyed first, while the string still
    // exists.
    vault::WipeGuard wipe_literal(literal);
    try {
        // Without SQLITE_OPEN_CREATE a missing file is an error and not a new, empty database.
        auto conn = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        std::string pragma = "PRAGMA key = \"" + literal + "\";";
        vault::WipeGuard wipe_pragma(pragma);
        conn->exec(pragma);
        // Setting the key does not test it; the first read of the schema does, and throws when the
        // key is wrong.
        auto check = conn->prepare("SELECT count(*) FROM sqlite_master");
        check.step();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::vector<std::string> recovery_databases(const db::DataRoot& root, const std::string& data_folder,
                                            const std::string& keychain_account) {
    std::vector<std::string> folders;
    if (auto open = root.peek()) folders.push_back(*open);
    if (auto name = pointer_name(keychain_account))
        if (auto folder = pointed_folder(fs::path(data_folder) / *name)) folders.push_back(*folder);

    std::vector<std::string> out;
    for (const auto& folder : folders) {
        const std::string path = folder + "/ovik.db";
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        // The pointer may name the folder that is already open; the same path is then listed once.
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
    return out;
}

bool recovered_key_opens(const db::DataRoot& root, const std::string& data_folder,
                         const std::string& keychain_account, const vault::Key& key) {
    // With no database found the loop does not run and the key is accepted.
    for (const auto& path : recovery_databases(root, data_folder, keychain_account)) {
        if (db::is_plaintext_database(path)) continue;
        if (!key_opens(path, key)) return false;
    }
    return true;
}

}  // namespace ovik::library
