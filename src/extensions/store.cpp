/*
 * Keeps installed extensions as database rows, each with a sealed package file, and pins the
 * author key first seen for an id. An install goes through ext_registry_apply, which checks the
 * pin, writes the file and then the row, and undoes the file if the row fails. Reads share one
 * column list and one row mapper. The trust switches are read from the settings and fall back to
 * off when they cannot be read.
 */
#include "extensions/store.hpp"

#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "db/storage_core.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "storage/settings_store.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::extensions {
namespace {

// map_row reads these columns by position, so the order here and the indexes there must change
// together. Callers append their own clause, starting with a space.
constexpr const char* kSelectRow =
    "SELECT id, manifest, sha256, source, path, author_key, unreviewed, installed_at, updated_at, blob_path FROM "
    "extensions";

// A stored key that does not decode gives no fingerprint rather than an error, so the row can
// still be listed.
std::optional<std::string> fingerprint_of(const std::optional<std::string>& key_text) {
    if (!key_text) return std::nullopt;
    const auto key = author_key_decode(*key_text);
    if (!key) return std::nullopt;
    return sha256_hex(*key);
}

ExtRow map_row(db::Statement& s) {
    ExtRow row;
    row.info.id = s.get_text(0);
    auto manifest = manifest_read_typed(s.get_text(1));
    // Unlike a bad key, a bad manifest throws, and in ext_list_rows that ends the whole listing.
    if (!manifest) throw Error("Conversion error from type Text at index: 1, invalid manifest");
    row.info.manifest = std::move(*manifest);
    row.info.sha256 = s.get_text(2);
    row.info.source = s.get_text(3);
    row.info.path = s.get_text_opt(4);
    row.info.fingerprint = fingerprint_of(s.get_text_opt(5));
    row.info.unreviewed = s.get_int64(6) != 0;
    row.info.installed_at = s.get_int64(7);
    row.info.updated_at = s.get_int64(8);
    row.blob_path = s.get_text_opt(9);
    return row;
}

std::string blobs_folder(const StoreContext& ctx) {
    // The recorded home folder wins over the open data root, so packages stay in one place
    // whichever vault is open.
    if (ctx.vaults)
        if (const auto home = ctx.vaults->get().home_root) return *home + "/blobs";
    return db::blobs_dir(ctx.root);
}

}  // namespace

nlohmann::ordered_json ext_info_json(const ExtInfo& i) {
    nlohmann::ordered_json j;
    j["id"] = i.id;
    j["manifest"] = manifest_json(i.manifest);
    j["sha256"] = i.sha256;
    j["source"] = i.source;
    j["path"] = i.path ? nlohmann::ordered_json(*i.path) : nullptr;
    j["fingerprint"] = i.fingerprint ? nlohmann::ordered_json(*i.fingerprint) : nullptr;
    j["unreviewed"] = i.unreviewed;
    j["installed_at"] = i.installed_at;
    j["updated_at"] = i.updated_at;
    return j;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = core::sha256(bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Only half of the 32-byte digest is shown. A space goes before each even index except 0,
    // giving eight groups of two bytes, 39 characters in all; a byte 0xA7 is written as "a7", high
    // half first.
    for (std::size_t i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) out += ' ';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

void ext_require_unlocked(const vault::Vault& vault) {
    if (!vault.holds_key()) fail("locked");
}

std::int64_t now_unix_millis() { return static_cast<std::int64_t>(core::now_millis()); }

std::optional<ExtRow> ext_row_load(db::Connection& conn, const std::string& id) {
    auto s = conn.cached(std::string(kSelectRow) + " WHERE id=?1");
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    return map_row(*s);
}

std::vector<ExtInfo> ext_list_rows(db::Db& db) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    auto s = conn->prepare(std::string(kSelectRow) + " ORDER BY id");
    std::vector<ExtInfo> out;
    while (s.step()) out.push_back(map_row(s).info);
    return out;
}

// Returns nothing for an id that is not installed. The pin is looked up apart from the row, so an
// id with a pin but no row must still come with the pinned key. An installed id can be replaced
// only from the source it was installed from.
std::optional<std::string> ext_pin_check(db::Connection& conn, const ValidatedPackage& pkg, const std::string& source) {
    {
        auto s = conn.cached("SELECT author_key FROM ext_pins WHERE id=?1");
        s->bind(1, pkg.manifest.id);
        if (s->step()) {
            // An unreadable pin is disregarded.
            const auto pinned = author_key_decode(s->get_text(0));
            if (pinned && *pinned != pkg.author_key) fail("key_changed");
        }
    }
    const auto row = ext_row_load(conn, pkg.manifest.id);
    if (!row) return std::nullopt;
    if (row->info.source != source) fail("exists");
    return row->info.manifest.version;
}

ExtInfo ext_row_insert(db::Db& db, const ValidatedPackage& pkg, const std::string& manifest_json,
                       const std::string& blob_path, const std::string& author_key, const std::string& source) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    const std::int64_t now = now_unix_millis();
    // On a replacement the row keeps its source, path, unreviewed flag and installed_at, because
    // the update list leaves them out. A row inserted at 1000 and replaced at 2000 ends with
    // installed_at 1000 and updated_at 2000. Only the source "ovik" starts as reviewed.
    conn->cached(
            "INSERT INTO extensions (id, manifest, sha256, source, path, blob_path, author_key, unreviewed, "
            "installed_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(id) DO UPDATE SET "
            "manifest=excluded.manifest, sha256=excluded.sha256, blob_path=excluded.blob_path, "
            "author_key=excluded.author_key, updated_at=excluded.updated_at")
        ->bind_all(pkg.manifest.id, manifest_json, pkg.sha256, source, blob_path, author_key,
                   std::int64_t{source == "ovik" ? 0 : 1}, now)
        .run();
    // The first key stays pinned: a later install does not overwrite it, and ext_pin_check
    // compares against it.
    conn->cached("INSERT INTO ext_pins (id, author_key, pinned_at) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO NOTHING")
        ->bind_all(pkg.manifest.id, author_key, now_unix_millis())
        .run();
    // Read back because the stored row can differ from the arguments, for example in installed_at.
    auto row = ext_row_load(*conn, pkg.manifest.id);
    if (!row) fail("not_found");
    return row->info;
}

ExtInfo ext_registry_apply(const StoreContext& ctx, std::span<const std::uint8_t> package_bytes,
                           const ValidatedPackage& pkg, const std::string& source) {
    // Held to the end of the function, so another install of the same id cannot come between the
    // pin check, the file and the row.
    const auto held = ctx.installs.lock(pkg.manifest.id);
    {
        // The Db lock covers only the check and is given back before the file work; ext_row_insert
        // takes it again itself.
        auto conn = ctx.db.lock();
        ext_tables_ensure(*conn);
        ext_pin_check(*conn, pkg, source);
    }
    const std::string folder = blobs_folder(ctx);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw_os_error(ec);
    const std::string path = folder + "/ext_" + pkg.manifest.id + ".blob";
    ext_require_unlocked(ctx.vault);
    // The previous file of the id, put back should the row not be written.
    std::vector<std::uint8_t> previous;
    // Must be read before seal_file writes to the same path. These are the bytes as they lay on
    // disk, already sealed, so the rollback writes them back without sealing again.
    const bool had_previous = core::read_file_errno(path, previous) == 0;
    db::ContentWrite write(ctx.vault, {db::ContentKind::Extension, pkg.manifest.id});
    write.seal_file(path, package_bytes);
    const std::string manifest_text = manifest_to_json(pkg.manifest);
    const std::string key_text = core::base64url_encode(pkg.author_key);
    ExtInfo info;
    try {
        info = ext_row_insert(ctx.db, pkg, manifest_text, path, key_text, source);
    } catch (...) {
        try {
            // Without an earlier file there is nothing to restore, so the new one is removed and
            // no package is left without a row.
            if (had_previous) core::write_atomic(path, std::span<const std::uint8_t>(previous), 0600);
            else std::filesystem::remove(path, ec);
        } catch (const std::exception&) {
            // The insert's own failure is what the caller hears.
        }
        throw;
    }
    return info;
}

TrustSwitches ext_trust_settings_load(const vault::Vault& vault, db::Db& db) {
    TrustSwitches t;
    try {
        const auto text = storage::settings_read(db, vault, "extensions");
        if (!text) return t;
        const auto j = core::json_read_strict(*text, core::JsonRepeats::LaterWins);
        if (!j.is_object()) return t;
        // Only a JSON true counts: "true" as a string or the number 1 reads as off. The contains
        // test must come first, since indexing a const object with a missing key is undefined in
        // nlohmann::json.
        auto on = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
        t.any_source = on("anySource");
        // Developer mode depends on anySource: settings with devMode true and anySource false load
        // with both off. allOff stands by itself.
        t.dev_mode = t.any_source && on("devMode");
        t.all_off = on("allOff");
    } catch (const std::exception&) {
        // Returns fresh defaults, not a partly filled `t`.
        return {};
    }
    return t;
}

}  // namespace ovik::extensions
