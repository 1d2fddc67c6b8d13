/*
 * Gives out an installed extension's script, sounds and manifest, repeating the checks on each
 * request instead of relying on those made at install. The three readers start with checked_row,
 * and rows of source "ovik" also pass registry_guard. After that the source decides: a developer
 * extension is read afresh from its folder, a package from its sealed file, which is opened with
 * the vault key. ext_manifest_for_run is the exception, as it takes a package's manifest from the
 * row.
 */
#include "extensions/load.hpp"

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/file_read.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/dev_folder.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/registry/state.hpp"
#include "library/ext_storage.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::extensions {
namespace {

// Loading steps 1 to 7: vault, database, tables, row, trust switches, may-run.
ExtRow checked_row(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id) {
    ext_require_unlocked(vault);
    std::optional<ExtRow> row;
    {
        // The block gives the Db lock back before the trust settings are loaded, since that call
        // is handed the Db itself and not this connection.
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        row = ext_row_load(*conn, id);
    }
    if (!row) fail("not_found");
    const auto trust = ext_trust_settings_load(vault, db);
    // may_run already returns the full "ext_err:" text; passing it to fail() would add the prefix
    // twice.
    if (auto refused = Policy::may_run(trust, row->info.unreviewed, row->info.source, ext.launch.safe_mode_on()))
        throw Error(*refused);
    return std::move(*row);
}

void registry_guard(ExtState& ext, vault::Vault& vault, db::Db& db, const ExtRow& row) {
    const auto keys = registry_keys_read(vault, db, ext.builtin_keys);
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    ext_reg_guard(*conn, row.info.id, row.info.sha256, keys, static_cast<std::int64_t>(core::now_secs()));
}

std::vector<std::uint8_t> opened_package(vault::Vault& vault, const ExtRow& row) {
    // A row without a file and a file that cannot be read both end as not_found.
    if (!row.blob_path) fail("not_found");
    std::vector<std::uint8_t> sealed;
    if (core::read_file_errno(*row.blob_path, sealed) != 0) fail("not_found");
    return vault::open_with_vault_key(vault, sealed);
}

}  // namespace

nlohmann::ordered_json ext_package_load(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id) {
    const ExtRow row = checked_row(ext, vault, db, id);
    if (row.info.source == "ovik") registry_guard(ext, vault, db, row);
    Loaded loaded;
    if (row.info.source == "dev") {
        if (!row.info.path) fail("not_found");
        DevManifest dev = package_manifest_read(*row.info.path);
        // The folder can be edited after it was added. With another id in its manifest, the script
        // would run under the row of an extension it no longer claims to be.
        if (dev.manifest.id != row.info.id) fail("changed");
        // Brings the row in line with the folder, so that readers of the table see the manifest
        // that was just loaded.
        ext_dev_manifest_update(db, manifest_to_json(dev.manifest), row.info.id);
        loaded = {std::move(dev.manifest), std::move(dev.script)};
    } else {
        const auto plain = opened_package(vault, row);
        // The stored hash is that of the plain package, so it can be compared only after the
        // sealed file is opened.
        loaded = ext_package_recheck(plain, row.info.sha256, row.info.id);
    }
    nlohmann::ordered_json j;
    j["manifest"] = manifest_json(loaded.manifest);
    // This is the script's text, not the row's source such as "dev" or "ovik".
    j["source"] = loaded.script;
    return j;
}

std::string ext_asset_read(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id,
                           const std::string& name) {
    // The name is judged before any database work: a path that breaks the package rule, or one
    // like "icon.png" that is no sound, is answered as not_found.
    if (!valid_package_path(name)) fail("not_found");
    const std::string suffix = file_suffix(name);
    if (suffix != "wav" && suffix != "ogg" && suffix != "mp3") fail("not_found");
    const ExtRow row = checked_row(ext, vault, db, id);
    Bytes bytes;
    if (row.info.source == "dev") {
        if (!row.info.path) fail("not_found");
        std::error_code ec;
        // canonical resolves links and fails when the folder no longer exists, so file names are
        // resolved against its real location.
        const auto folder = std::filesystem::canonical(*row.info.path, ec);
        if (ec) fail("not_found");
        const auto file = dev_file_resolve(folder, name);
        if (!file) fail("not_found");
        bytes = ext_file_read_capped(*file, kSoundMaxBytes);
    } else {
        if (row.info.source == "ovik") registry_guard(ext, vault, db, row);
        const auto plain = opened_package(vault, row);
        // ext_package_recheck returns just the manifest and script, while a sound needs the
        // package's file map, so hash and validation are done here.
        if (core::bytes_sha256_hex(plain) != row.info.sha256) fail("changed");
        const ValidatedPackage pkg = package_validate(plain);
        const auto file = pkg.files.find(name);
        if (file == pkg.files.end()) fail("not_found");
        bytes = file->second;
    }
    // Both branches meet here, so a sound from a developer folder passes the same content check as
    // one from a package.
    audio_file_check(name, bytes);
    return core::base64_encode(bytes);
}

Manifest ext_manifest_for_run(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id) {
    ExtRow row = checked_row(ext, vault, db, id);
    if (row.info.source == "ovik") registry_guard(ext, vault, db, row);
    // A package's manifest was stored with its row, so the sealed file need not be opened; a
    // developer folder is read again because it may have changed.
    if (row.info.source != "dev") return std::move(row.info.manifest);
    if (!row.info.path) fail("not_found");
    DevManifest dev = package_manifest_read(*row.info.path);
    if (dev.manifest.id != row.info.id) fail("changed");
    return std::move(dev.manifest);
}

void ext_tables_open(db::Db& db, const std::vector<std::string>& scopes) {
    auto conn = db.lock();
    // The tables must exist before the delete, which would otherwise fail on a new database.
    ext_tables_ensure(*conn);
    library::ext_storage_scope_delete(*conn, scopes);
}

}  // namespace ovik::extensions
