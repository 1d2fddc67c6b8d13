/*
 * Rewrites the user name in an account file, and carries a former installation's account file,
 * stored key copy and library pointer over to the current one. The migration runs three steps in a
 * fixed order, and each first looks at its destination and does nothing if that is already filled.
 * The order matters because a pointer copied by the first step makes the last one stop. Credential
 * failures do not end the migration, but a folder that cannot be created does.
 */
#include "vault/account_name.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"
#include "platform/credential_store.hpp"
#include "vault/account_file.hpp"
#include "vault/credential_copy.hpp"
#include "vault/crypto.hpp"

namespace ovik::vault {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccountFileName = "ovik-account.json";
constexpr const char* kPointerName = "ovik-data-dir.txt";
constexpr const char* kDefaultEntry = "dek-v1";

// The local data folder with its parents; created here, it is private (it holds the account
// files). Throws the system's text.
void create_local_dir(const fs::path& dir) {
    // A folder that already exists keeps its permissions; only one created here is narrowed.
    if (core::path_exists(dir)) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw_os_error(ec);
    ::chmod(dir.c_str(), 0700);
}

// Copies `from` over `to` with `mode`; false when it did not happen.
bool copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    std::vector<std::uint8_t> bytes;
    // The size limit for account files applies to the pointer file too, as both are copied through
    // here.
    if (core::read_small_file_errno(from.string(), bytes, kAccountFileMaxBytes) != 0) return false;
    try {
        core::write_atomic(to.string(), bytes, mode);
    } catch (const std::exception&) {
        core::wipe(bytes);
        return false;
    }
    core::wipe(bytes);
    return true;
}

// The folder that holds `dir` ("/a" for "/a/b/"), or nothing for a root or a bare name.
std::optional<fs::path> parent_of(fs::path dir) {
    while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (!dir.has_filename() || !dir.has_parent_path()) return std::nullopt;
    return dir.parent_path();
}

void migrate_files(const fs::path& local_dir) {
    const auto parent = parent_of(local_dir);
    if (!parent) return;
    // The former folder is a sibling: for "/x/new" it is "/x/vode.ovik.desktop".
    const fs::path former = *parent / kLegacyAppIdentifier;
    // An account file already in place stops the whole step, so the former pointer is not mixed
    // into a current installation.
    if (core::path_exists(local_dir / kAccountFileName)) return;
    if (!core::path_exists(former / kAccountFileName)) return;
    create_local_dir(local_dir);
    copy_file(former / kAccountFileName, local_dir / kAccountFileName, 0600);  // holds the wrapped key
    if (core::path_exists(former / kPointerName)) copy_file(former / kPointerName, local_dir / kPointerName, 0644);
}

void migrate_credential(platform::CredentialStore& store) {
    try {
        if (auto current = store.get(keychain_service(), kDefaultEntry)) {
            // The value was fetched only to learn that it exists, so the copy in memory is erased
            // at once.
            core::wipe(*current);
            return;  // the current installation has its copy
        }
    } catch (const std::exception&) {
        // unreadable: try the former one
    }
    std::optional<std::string> former;
    try {
        former = store.get(kLegacyAppIdentifier, kDefaultEntry);
    } catch (const std::exception&) {
        // Without a readable former entry there is nothing to carry over, and the remaining step
        // still runs.
        return;
    }
    if (!former) return;
    try {
        store.set(keychain_service(), kDefaultEntry, *former);
    } catch (const std::exception& caught) {
        // Reported but not thrown, so that the secret is still erased below and the library
        // pointer step still runs.
        std::cerr << "[vault] the former default account could not be put back: " << caught.what() << "\n";
    }
    core::wipe(*former);
}

void migrate_library_pointer(const fs::path& local_dir, const fs::path& documents) {
    if (core::path_exists(local_dir / kPointerName)) return;
    if (!core::path_exists(documents / "ovik-chat" / "ovik.db")) return;
    if (core::path_exists(documents / "qel-chat" / "ovik.db")) return;  // a library lies in the current folder
    create_local_dir(local_dir);
    // The pointer is a text file, so the path is turned into valid UTF-8 first.
    core::write_atomic((local_dir / kPointerName).string(), core::utf8_lossy((documents / "ovik-chat").string()));
}

}  // namespace

void account_set_username(const std::string& account_path, const std::string& username) {
    // The whole record is read, changed in one field and written back. The salt, costs and wraps
    // stay the same, so the password still opens the file. Keys the record does not define are not
    // carried into the new file.
    auto file = account_file_read(account_path);
    if (!file) throw Error("no account file");
    file->username = username;
    account_file_write_pretty(account_path, *file);
}

void migrate_legacy_identity(platform::CredentialStore& store, const std::string& new_app_local_dir,
                             const std::string& documents_dir) {
    const fs::path local_dir(new_app_local_dir);
    migrate_files(local_dir);
    migrate_credential(store);
    migrate_library_pointer(local_dir, fs::path(documents_dir));
}

}  // namespace ovik::vault
