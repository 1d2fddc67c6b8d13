#pragma once
// The extension store: installed extensions as rows of the open vault's database, author-key
// pins, the sealed package files in the blob store, and the user's trust switches.
// Operations that take a Connection run under the caller's Db lock; those that take Db lock
// it themselves. Failures are ovik::Error texts: extension codes, or the database's, the file
// system's and the vault's own texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/install_locks.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package.hpp"

namespace ovik::core {
}
namespace ovik::db {
class Connection;
class Db;
class DataRoot;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
class VaultRegistry;
}  // namespace ovik::vault

namespace ovik::extensions {

struct ExtInfo {
    std::string id;
    Manifest manifest;
    std::string sha256;
    std::string source;
    std::optional<std::string> path;
    std::optional<std::string> fingerprint;
    bool unreviewed = false;
    std::int64_t installed_at = 0;
    std::int64_t updated_at = 0;
};
nlohmann::ordered_json ext_info_json(const ExtInfo& info);

// A row as the back end reads it: the page's record and the sealed file's path.
struct ExtRow {
    ExtInfo info;
    std::optional<std::string> blob_path;
};

struct TrustSwitches {
    bool any_source = false;
    bool dev_mode = false;
    bool all_off = false;
};

// What the install step needs beyond the package.
struct StoreContext {
    db::DataRoot& root;
    vault::Vault& vault;
    db::Db& db;
    InstallLocks& installs;
    // The account's home data folder, when one is recorded: packages live in its blobs folder
    // even while an extra vault is open.
    const vault::VaultRegistry* vaults = nullptr;
};

// "xxxx xxxx ..." : the first 16 bytes of the SHA-256 of `bytes`, eight groups of four
// lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

void ext_require_unlocked(const vault::Vault& vault);  // ext_err:locked

std::optional<ExtRow> ext_row_load(db::Connection& conn, const std::string& id);
std::vector<ExtInfo> ext_list_rows(db::Db& db);

// The installed version the install replaces, or nothing. ext_err:key_changed, ext_err:exists.
std::optional<std::string> ext_pin_check(db::Connection& conn, const ValidatedPackage& pkg, const std::string& source);

ExtInfo ext_row_insert(db::Db& db, const ValidatedPackage& pkg, const std::string& manifest_json,
                       const std::string& blob_path, const std::string& author_key, const std::string& source);

// The common install step: pin check, sealed file, row and pin. A row write
// that fails puts the previous file of the id back.
ExtInfo ext_registry_apply(const StoreContext& ctx, std::span<const std::uint8_t> package_bytes,
                           const ValidatedPackage& pkg, const std::string& source);

TrustSwitches ext_trust_settings_load(const vault::Vault& vault, db::Db& db);

std::int64_t now_unix_millis();

}  // namespace ovik::extensions
