/*
 * Handles what the user does with extensions: inspect a package file, install it, register a
 * developer folder, uninstall. Inspecting writes no extension row and returns the package's hash;
 * installing reads the file again and goes on only if its hash equals the one passed in. Package
 * files are stored through ext_registry_apply, while a developer folder gets a row with a path and
 * no blob. The last two functions serve loading: one checks stored bytes against their row, the
 * other refreshes a developer row's manifest.
 */
#include "extensions/install.hpp"

#include <filesystem>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/dev_folder.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"

namespace ovik::extensions {

nlohmann::ordered_json ext_inspect_json(const ExtInspect& i) {
    nlohmann::ordered_json j;
    j["manifest"] = manifest_json(i.manifest);
    j["sha256"] = i.sha256;
    j["fingerprint"] = i.fingerprint;
    j["replaces"] = i.replaces ? nlohmann::ordered_json(*i.replaces) : nullptr;
    return j;
}

ExtInspect ext_inspect_checks(vault::Vault& vault, db::Db& db, const std::string& path) {
    if (!ext_trust_settings_load(vault, db).any_source) fail("any_source_off");
    const Bytes bytes = ext_package_read(path, kPackageMaxBytes);
    ValidatedPackage pkg = package_validate(bytes);
    std::optional<std::string> replaces;
    {
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        replaces = ext_pin_check(*conn, pkg, "file");
    }
    return {std::move(pkg.manifest), pkg.sha256, sha256_hex(pkg.author_key), std::move(replaces)};
}

ExtInfo ext_install_package(const StoreContext& ctx, const std::string& path, const std::string& sha256) {
    if (!ext_trust_settings_load(ctx.vault, ctx.db).any_source) fail("any_source_off");
    const Bytes bytes = ext_package_read(path, kPackageMaxBytes);
    const ValidatedPackage pkg = package_validate(bytes);
    // The file may have been replaced since the hash was taken. The bytes hashed here are the ones
    // handed on, so there is no further read in which they could differ.
    if (pkg.sha256 != sha256) fail("changed");
    return ext_registry_apply(ctx, bytes, pkg, "file");
}

ExtInfo ext_dev_folder_add(vault::Vault& vault, db::Db& db, const std::string& path) {
    const auto trust = ext_trust_settings_load(vault, db);
    if (!trust.any_source) fail("any_source_off");
    if (!trust.dev_mode) fail("dev_mode_off");
    const DevManifest dev = package_manifest_read(path);
    const std::string manifest_text = manifest_to_json(dev.manifest);
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    const auto row = ext_row_load(*conn, dev.manifest.id);
    // A developer folder may replace an earlier developer row of its id, but not an installed
    // package.
    if (row && row->info.source != "dev") fail("exists");
    {
        // A pin can outlive its row, as ext_uninstall leaves it when data is kept. Such an id is
        // refused here even though no extension is installed under it.
        auto pin = conn->cached("SELECT 1 FROM ext_pins WHERE id=?1");
        pin->bind(1, dev.manifest.id);
        if (pin->step()) fail("pinned");
    }
    const std::int64_t now = now_unix_millis();
    // Adding the same id again updates the row but keeps installed_at from the first time; ?5
    // fills both times on a new row. unreviewed is 1, so Policy::may_run asks for any_source as
    // well as dev_mode. The hash covers the script alone, not the folder.
    conn->cached(
            "INSERT INTO extensions (id, manifest, sha256, source, path, blob_path, author_key, unreviewed, "
            "installed_at, updated_at) VALUES (?1, ?2, ?3, 'dev', ?4, NULL, NULL, 1, ?5, ?5) ON CONFLICT(id) DO UPDATE "
            "SET manifest=excluded.manifest, sha256=excluded.sha256, path=excluded.path, updated_at=excluded.updated_at")
        ->bind_all(dev.manifest.id, manifest_text, core::bytes_sha256_hex(core::as_bytes(dev.script)), path, now)
        .run();
    auto stored = ext_row_load(*conn, dev.manifest.id);
    if (!stored) fail("not_found");
    return stored->info;
}

void ext_uninstall(db::Db& db, const std::string& id, bool keep_data) {
    std::optional<std::string> blob_path;
    {
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        // Read before the delete, since the row is the place that names the sealed file. The file
        // goes last, after the rows: a failed removal then leaves a stray file, not a row that
        // points to nothing.
        if (auto row = ext_row_load(*conn, id)) blob_path = row->blob_path;
        auto run = [&](const std::string& sql) { conn->cached(sql)->bind(1, id).run(); };
        run("DELETE FROM extensions WHERE id=?1");
        // Network grants go even when data is kept, so a later install of the id does not inherit
        // them.
        for (const char* table : {"ext_net_level", "ext_net_allow", "ext_net_local"})
            run(std::string("DELETE FROM ") + table + " WHERE ext_id=?1");
        if (!keep_data) {
            run("DELETE FROM ext_pins WHERE id=?1");
            ext_storage_delete_all(*conn, id);
        }
        run("DELETE FROM ext_ovik WHERE id=?1");
    }
    if (blob_path) {
        std::error_code ec;
        std::filesystem::remove(*blob_path, ec);
    }
}

Loaded ext_package_recheck(std::span<const std::uint8_t> bytes, const std::string& sha256, const std::string& id) {
    if (core::bytes_sha256_hex(bytes) != sha256) fail("changed");
    ValidatedPackage pkg = package_validate(bytes);
    if (pkg.manifest.id != id) fail("changed");
    // The entry is looked up while the manifest is still in pkg; the return statement moves it
    // out.
    const auto script = as_text(pkg.files.at(pkg.manifest.entry));
    if (!core::valid_utf8(script)) fail("bad_entry");
    return {std::move(pkg.manifest), std::string(script)};
}

void ext_dev_manifest_update(db::Db& db, const std::string& manifest_json, const std::string& id) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    // An unchanged manifest matches no row, so repeated loads write nothing, and the source test
    // keeps a package's row out of reach.
    conn->cached("UPDATE extensions SET manifest=?1 WHERE id=?2 AND source='dev' AND manifest<>?1")
        ->bind_all(manifest_json, id)
        .run();
}

}  // namespace ovik::extensions
