/*
 * Moves stored extension values between the sealed ext_storage rows and plain-text StorageDump
 * records, and copies one chat's rows to another chat. An export opens the values with the vault
 * key; an import tests each entry against the key, scope and quota rules before it writes it, and
 * reports what it refused as text. The functions taking a Connection neither lock nor call
 * ext_tables_ensure, so the Db forms at the end lock first, ensure the tables next and only then
 * call them.
 */
#include "extensions/storage_transfer.hpp"

#include <sqlite3.h>

#include "core/crypto.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/storage.hpp"
#include "extensions/store.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::extensions {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

std::string text_of(const Json& j, const char* what) {
    if (!j.is_string()) ipc::type_mismatch(j, what);
    return j.get<std::string>();
}

// The whole tuple's length is tested on each access, so an entry with too few or too many members
// fails before its text is used. A one-member array read with size 2 gives "invalid length 1,
// expected a tuple of size 2"; a value that is no array is reported as length 0.
const Json& element(const Json& arr, std::size_t i, std::size_t size) {
    if (!arr.is_array() || arr.size() != size)
        throw ipc::DecodeError("invalid length " + std::to_string(arr.is_array() ? arr.size() : 0) + ", expected a tuple of size " +
                               std::to_string(size));
    return arr[i];
}

// Not empty, at most 128 bytes, no control character; keys under "qel:" only as the settings row.
bool importable_key(const std::string& scope, const std::string& key) {
    if (key.empty() || key.size() > KEY_MAX_BYTES || !core::valid_utf8(key)) return false;
    for (char32_t c : core::code_points_lossy(key))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // "qel:settings" passes in the global scope only: the same key under "vode:1" is refused, and
    // so is "qel:other" in any scope.
    if (key.starts_with("qel:")) return scope.empty() && key == SETTINGS_KEY;
    return true;
}

}  // namespace

OJson storage_dump_json(const StorageDump& d) {
    OJson entries = OJson::array();
    for (const auto& [k, v] : d.entries) entries.push_back(OJson::array({k, v}));
    OJson j;
    j["id"] = d.id;
    j["author_key"] = d.author_key ? OJson(*d.author_key) : OJson(nullptr);
    j["entries"] = std::move(entries);
    // The member is left out when there are no scoped rows, and storage_dump_read takes its
    // absence as an empty list, so a dump survives the round trip. A missing author key is written
    // as null instead.
    if (!d.scoped.empty()) {
        OJson scoped = OJson::array();
        for (const auto& [s, k, v] : d.scoped) scoped.push_back(OJson::array({s, k, v}));
        j["scoped"] = std::move(scoped);
    }
    return j;
}

StorageDump storage_dump_read(const Json& j) {
    if (!j.is_object()) ipc::type_mismatch(j, "struct StorageDump");
    StorageDump d;
    const auto id = j.find("id");
    if (id == j.end()) throw ipc::DecodeError("missing field `id`");
    d.id = text_of(*id, "a string");
    // Absent and null both give no key, which the import then matches with an installed row whose
    // author_key is NULL.
    if (const auto a = j.find("author_key"); a != j.end() && !a->is_null()) d.author_key = text_of(*a, "a string");
    const auto entries = j.find("entries");
    if (entries == j.end()) throw ipc::DecodeError("missing field `entries`");
    if (!entries->is_array()) ipc::type_mismatch(*entries, "a sequence");
    for (const auto& e : *entries) d.entries.emplace_back(text_of(element(e, 0, 2), "a string"), text_of(element(e, 1, 2), "a string"));
    // Optional, but when present it must be an array: a null is a type mismatch here, unlike for
    // author_key.
    if (const auto s = j.find("scoped"); s != j.end()) {
        if (!s->is_array()) ipc::type_mismatch(*s, "a sequence");
        for (const auto& e : *s)
            d.scoped.emplace_back(text_of(element(e, 0, 3), "a string"), text_of(element(e, 1, 3), "a string"),
                                  text_of(element(e, 2, 3), "a string"));
    }
    return d;
}

OJson storage_import_json(const StorageImportResult& r) { return OJson{{"written", r.written}, {"skipped", r.skipped}}; }

// Lists the extensions first and finishes that query before reading any values. Rows come in scope
// and key order, so the same content exports in the same order.
std::vector<StorageDump> ext_storage_export_all(db::Connection& conn, const vault::Vault& vault) {
    ext_require_unlocked(vault);
    std::vector<StorageDump> ids;
    {
        auto s = conn.prepare("SELECT id, author_key FROM extensions ORDER BY id");
        while (s.step()) {
            StorageDump d;
            d.id = s.get_text(0);
            if (s.column_type(1) != SQLITE_NULL) d.author_key = s.get_text(1);
            ids.push_back(std::move(d));
        }
    }
    std::vector<StorageDump> out;
    for (auto& d : ids) {
        auto s = conn.cached("SELECT scope, key, value FROM ext_storage WHERE ext_id=?1 ORDER BY scope, key");
        s->bind(1, d.id);
        bool any = false;
        while (s->step()) {
            any = true;
            const auto plain = vault::open_with_vault_key(vault, s->get_blob(2));
            std::string value(plain.begin(), plain.end());
            // A dump carries values as JSON strings, which must be UTF-8. One value that is not
            // ends the whole export instead of being dropped silently.
            if (!core::valid_utf8(value)) fail("bad_value");
            std::string scope = s->get_text(0);
            if (scope.empty()) d.entries.emplace_back(s->get_text(1), std::move(value));
            else d.scoped.emplace_back(std::move(scope), s->get_text(1), std::move(value));
        }
        // Extensions with no stored rows get no dump at all.
        if (any) out.push_back(std::move(d));
    }
    return out;
}

// Refusals do not stop the import: a dump or entry that does not fit is named in `skipped` and the
// next one is tried. Existing rows not named in a dump are left alone, since entries are only
// upserted.
StorageImportResult ext_storage_import_dumps(db::Connection& conn, const vault::Vault& vault,
                                             const std::vector<StorageDump>& dumps) {
    ext_require_unlocked(vault);
    StorageImportResult r;
    for (const auto& d : dumps) {
        std::optional<std::string> installed_key;
        bool installed = false;
        {
            auto s = conn.cached("SELECT author_key FROM extensions WHERE id=?1");
            s->bind(1, d.id);
            if (s->step()) {
                installed = true;
                if (s->column_type(0) != SQLITE_NULL) installed_key = s->get_text(0);
            }
        }
        // The dump must come from the same author as the installed extension. The optionals
        // compare as a whole: two missing keys match, a missing and a present one do not. A
        // mismatch skips the dump under the bare id, where a refused entry is labelled "id: key".
        if (!installed || installed_key != d.author_key) {
            r.skipped.push_back(ext_err_detail(d.id));
            continue;
        }
        // Read once per dump and then carried forward by the lambda, so each entry is measured
        // against what the earlier ones have already used.
        StorageTotals totals = ext_storage_totals(conn, d.id);
        auto one = [&](const std::string& scope, const std::string& key, const std::string& value) {
            const std::string label = d.id + ": " + ext_err_detail(key);
            if (!importable_key(scope, key) || !valid_scope(scope)) {
                r.skipped.push_back(label);
                return;
            }
            // A throw from the value check or the write costs only this entry.
            try {
                const auto after = ext_storage_check_value(conn, d.id, scope, key, value, totals);
                if (after.bytes > STORAGE_QUOTA_BYTES || after.rows > STORAGE_MAX_ROWS) {
                    r.skipped.push_back(label);
                    return;
                }
                ext_storage_upsert(conn, vault, d.id, scope, key, value);
                // Moves on only after the upsert has succeeded; a skipped or failed entry must not
                // use up quota.
                totals = after;
                ++r.written;
            } catch (const std::exception&) {
                r.skipped.push_back(label);
            }
        };
        for (const auto& [k, v] : d.entries) one("", k, v);
        for (const auto& [s, k, v] : d.scoped) one(s, k, v);
    }
    return r;
}

// Replaces, per extension, the target chat's rows with the source chat's. Extensions without rows
// in the source are not visited, so whatever they hold in the target stays.
std::vector<std::string> ext_storage_copy_scope(db::Connection& conn, const std::string& from, const std::string& to) {
    const std::string source = "vode:" + from, target = "vode:" + to;
    // Equal scopes must be refused: the DELETE below would remove the very rows the INSERT is to
    // read.
    if (source == target || !valid_scope(source) || !valid_scope(target)) fail("bad_request");
    struct Found {
        std::string id;
        std::int64_t bytes, rows;
    };
    std::vector<Found> found;
    {
        auto s = conn.prepare("SELECT ext_id, SUM(size), COUNT(*) FROM ext_storage WHERE scope=?1 GROUP BY ext_id");
        s.bind(1, source);
        while (s.step()) found.push_back({s.get_text(0), s.get_int64(1), s.get_int64(2)});
    }
    std::vector<std::string> left;
    // A savepoint works both inside a caller's open transaction and without one. It makes the copy
    // all or nothing on errors, while an extension over quota is merely passed over.
    conn.exec("SAVEPOINT ext_copy_vode;");
    try {
        for (const auto& f : found) {
            auto t = conn.prepare("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM ext_storage WHERE ext_id=?1 AND scope=?2");
            t.bind_all(f.id, target);
            t.step();
            const std::int64_t target_bytes = t.get_int64(0), target_rows = t.get_int64(1);
            const StorageTotals totals = ext_storage_totals(conn, f.id);
            // The target's old rows are about to go, so they are taken off. With 9000000 bytes in
            // total, 2000000 in the source and 1000000 in the target, the result is 10000000 and
            // fits under 10485760; with an empty target it would be 11000000 and the extension is
            // left.
            if (totals.bytes + f.bytes - target_bytes > STORAGE_QUOTA_BYTES ||
                totals.rows + f.rows - target_rows > STORAGE_MAX_ROWS) {
                left.push_back(f.id);
                continue;
            }
            conn.prepare("DELETE FROM ext_storage WHERE ext_id=?1 AND scope=?2").bind_all(f.id, target).run();
            // The sealed values are copied as they are, without opening them, which is why no
            // vault is passed in.
            conn.prepare("INSERT INTO ext_storage (ext_id, scope, key, size, value) SELECT ext_id, ?3, key, size, value "
                         "FROM ext_storage WHERE ext_id=?1 AND scope=?2")
                .bind_all(f.id, source, target)
                .run();
        }
        conn.exec("RELEASE ext_copy_vode;");
    } catch (...) {
        try {
            // ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack; the
            // RELEASE takes it off.
            conn.exec("ROLLBACK TO ext_copy_vode; RELEASE ext_copy_vode;");
        } catch (...) {
            // The copy's own failure is what the caller hears.
        }
        throw;
    }
    return left;
}

OJson storage_export(vault::Vault& vault, db::Db& db) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    OJson out = OJson::array();
    for (const auto& d : ext_storage_export_all(*conn, vault)) out.push_back(storage_dump_json(d));
    return out;
}

OJson storage_import(vault::Vault& vault, db::Db& db, const std::vector<StorageDump>& dumps) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    return storage_import_json(ext_storage_import_dumps(*conn, vault, dumps));
}

std::vector<std::string> ext_storage_restore(db::Db& db, const vault::Vault& vault, const std::vector<StorageDump>& dumps) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    return ext_storage_import_dumps(*conn, vault, dumps).skipped;
}

std::vector<std::string> storage_copy_vode(vault::Vault& vault, db::Db& db, const std::string& from, const std::string& to) {
    // ext_storage_copy_scope never sees the vault, so the locked check has to be made here.
    ext_require_unlocked(vault);
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    return ext_storage_copy_scope(*conn, from, to);
}

}  // namespace ovik::extensions
