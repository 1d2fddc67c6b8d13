/*
 * Collects installed extension packages for a backup and installs them again from one. Listing
 * picks rows from the database, then opens each sealed file and checks its hash, skipping packages
 * that fail. Restoring decodes the base64 texts, validates the package under the database lock,
 * applies it and then records its attestation. Whether an attestation is present decides the
 * source, and with it which checks apply.
 */
#include "extensions/backup_entries.hpp"

#include <iostream>

#include "core/base64.hpp"
#include "core/file_read.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/registry/envelope.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::extensions {

void ext_ovik_upsert(db::Connection& conn, const std::string& id, const std::string& version,
                     std::span<const std::uint8_t> attestation) {
    auto s = conn.cached(
        "INSERT INTO ext_ovik (id, version, attestation) VALUES (?1, ?2, ?3)\n"
        "         ON CONFLICT(id) DO UPDATE SET version=excluded.version, attestation=excluded.attestation");
    s->bind(1, id).bind(2, version).bind_blob(3, attestation);
    s->run();
}

std::vector<BackupEntry> ext_backup_entries(vault::Vault& vault, db::Db& db) {
    struct Row {
        std::string id, sha256;
        std::optional<std::string> blob_path;
        std::optional<Bytes> attestation;
    };
    std::vector<Row> rows;
    {
        // The rows are copied out inside this block so that the connection is given back before
        // the slower file reading and hashing.
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        // An "ovik" row without a stored attestation is not listed, while a "file" row needs none;
        // the left join keeps the latter in the result.
        auto s = conn->prepare(
            "SELECT e.id, e.sha256, e.blob_path, o.attestation FROM extensions e LEFT JOIN ext_ovik o ON o.id = e.id "
            "WHERE e.source = 'file' OR (e.source = 'ovik' AND o.attestation IS NOT NULL) ORDER BY e.id");
        while (s.step()) {
            Row r{s.get_text(0), s.get_text(1), s.get_text_opt(2), std::nullopt};
            if (!s.is_null(3)) r.attestation = s.get_blob(3);
            rows.push_back(std::move(r));
        }
    }
    std::vector<BackupEntry> out;
    for (auto& r : rows) {
        if (!r.blob_path) continue;
        std::vector<std::uint8_t> sealed;
        if (core::read_file_errno(*r.blob_path, sealed) != 0) continue;
        try {
            auto plain = vault::open_with_vault_key(vault, sealed);
            // The row's hash is that of the opened package, so it can only be compared after
            // unsealing.
            if (core::bytes_sha256_hex(plain) != r.sha256) continue;
            out.push_back({r.id, std::move(plain), std::move(r.attestation)});
        } catch (const std::exception& caught) {
            // One package that does not open is logged and passed over; the rest of the backup
            // goes on.
            std::cerr << "[extensions] a package is left out of the backup: " << caught.what() << "\n";
        }
    }
    return out;
}

nlohmann::ordered_json ext_backup_listing(const std::vector<BackupEntry>& entries) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j;
        j["id"] = e.id;
        j["qelext"] = core::base64_encode(e.package);
        // A missing attestation is written as an explicit null, so each entry has the same three
        // keys.
        j["attestation"] = e.attestation ? nlohmann::ordered_json(core::base64_encode(*e.attestation)) : nullptr;
        arr.push_back(std::move(j));
    }
    return arr;
}

ExtInfo ext_restore_package(const StoreContext& ctx, const RegistryKeys& keys, const Bytes& package,
                            const std::optional<Bytes>& attestation) {
    if (!attestation) {
        // Without an attestation the package counts as a plain file, which the user's any-source
        // setting must permit.
        if (!ext_trust_settings_load(ctx.vault, ctx.db).any_source) fail("any_source_off");
        if (package.size() > kPackageMaxBytes) fail("too_large");
    } else if (package.size() > kPackageMaxBytes || attestation->size() > 65536) {
        fail("too_large");
    }
    const std::string source = attestation ? "ovik" : "file";
    ValidatedPackage pkg;
    {
        auto conn = ctx.db.lock();
        ext_tables_ensure(*conn);
        pkg = attestation ? attestation_verify(*attestation, package, keys).package : package_validate(package);
        // The id is known only after validation, so this test cannot come earlier. It stops the
        // restore before anything is applied.
        if (ext_row_load(*conn, pkg.manifest.id)) fail("exists");
        ext_pin_check(*conn, pkg, source);
    }
    ExtInfo info = ext_registry_apply(ctx, package, pkg, source);
    if (attestation) {
        // Stored only once the package is applied. Without this row ext_backup_entries would leave
        // an "ovik" package out of the next backup.
        auto conn = ctx.db.lock();
        ext_tables_ensure(*conn);
        ext_ovik_upsert(*conn, pkg.manifest.id, pkg.manifest.version, *attestation);
    }
    return info;
}

ExtInfo ext_backup_restore_one(const StoreContext& ctx, const RegistryKeys& keys, const std::string& qelext,
                               const std::optional<std::string>& attestation) {
    // Checked before decoding, so oversized text is never decoded. Base64 turns 65536 bytes into
    // 87384 characters, which still pass; ext_restore_package then checks the exact byte sizes.
    if (qelext.size() > 2796206 || (attestation && attestation->size() > 87385)) fail("too_large");
    const auto package = core::base64_decode(qelext);
    if (!package) fail("not_zip");
    std::optional<Bytes> att;
    if (attestation) {
        auto decoded = core::base64_decode(*attestation);
        if (!decoded) fail("reg_bad_format");
        att = std::move(*decoded);
    }
    return ext_restore_package(ctx, keys, *package, att);
}

}  // namespace ovik::extensions
