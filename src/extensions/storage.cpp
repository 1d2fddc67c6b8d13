/*
 * Keeps each extension's key and value rows in ext_storage, with values sealed by the vault key
 * and their plain size beside them, so quotas are summed without opening anything. The storage
 * commands check their arguments, take the Db lock and confirm through open_in that the vault is
 * unlocked and the extension installed. The ext_storage helpers then work on the connection under
 * the caller's lock. Writes first compute the totals they would lead to, compare them with the
 * limits, and then upsert. The settings form shares the table under a reserved key that the
 * commands refuse or leave out.
 */
#include "extensions/storage.hpp"

#include <algorithm>
#include <map>

#include <sqlite3.h>

#include "core/crypto.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/store.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace ovik::extensions {
namespace {

using OJson = nlohmann::ordered_json;

// Below U+0020, U+007F, or U+0080-U+009F (0xC2 0x80-0x9F in UTF-8); the text is valid UTF-8.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // In valid UTF-8 the byte 0xC2 occurs only as a lead byte, so the pair test cannot hit the
        // middle of a character. 0xC2 0x85 is a control character, 0xC2 0xA9 is not.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// Counts nesting and answers the shape; builds nothing.
class DepthSax {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    // Returning false stops the parse, so 127 nested levels pass and the 128th is refused.
    bool start_object(std::size_t) { return ++depth_ <= 127; }
    bool end_object() { --depth_; return true; }
    bool start_array(std::size_t) { return ++depth_ <= 127; }
    bool end_array() { --depth_; return true; }
    bool key(string_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Objects and arrays share this count: an array holding an object is two levels deep.
    int depth_ = 0;
};

// A missing scope and an empty one both mean the global scope.
std::string scope_of(const std::optional<std::string>& scope) { return scope.value_or(""); }

void require_scope(const std::string& scope) {
    if (!valid_scope(scope)) fail("bad_request");
}

// Steps 3 to 6 of every storage command; the lock stays with the caller.
void open_in(const vault::Vault& vault, db::Connection& conn, const std::string& id) {
    ext_require_unlocked(vault);
    ext_tables_ensure(conn);
    // Only whether it is installed: the storage steps never read the manifest.
    if (!conn.cached("SELECT 1 FROM extensions WHERE id=?1")->bind(1, id).step()) fail("not_found");
}

// Hands the lock back with the connection, so the caller's statements run under the same hold as
// the checks. If a check throws, the lock is released on the way out.
db::Db::Locked open_for(const vault::Vault& vault, db::Db& db, const std::string& id) {
    auto conn = db.lock();
    open_in(vault, *conn, id);
    return conn;
}

}  // namespace

// Throws instead of answering. The reserved prefix keeps storage commands off the settings row;
// the match is exact, so "QEL:x" is an ordinary key.
void valid_key(std::string_view key) {
    if (key.empty() || key.size() > KEY_MAX_BYTES || has_control(key) || key.starts_with("qel:")) fail("bad_key_name");
}

bool valid_scope(std::string_view scope) {
    if (scope.empty()) return true;
    if (!scope.starts_with("vode:") && !scope.starts_with("card:")) return false;
    // Both prefixes are five bytes long: "card:42" leaves the id "42", and a bare "card:" fails as
    // empty.
    const std::string_view id = scope.substr(5);
    return !id.empty() && id.size() <= SCOPE_ID_MAX_BYTES && !has_control(id);
}

// Expects valid UTF-8. The letter "a", the euro sign and U+1F600 take 1, 3 and 4 bytes, and count
// 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts one character
        if (c >= 0xF0) ++units;           // above U+FFFF: a surrogate pair
    }
    return units;
}

// Any single JSON value passes, a bare number included; text left over after it, as in "1 2",
// fails.
bool is_json_value(std::string_view text) {
    DepthSax sax;
    try {
        return nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Loads the whole row for its manifest; the storage commands use the lighter query in open_in.
Manifest ext_require_installed(db::Connection& conn, const std::string& id) {
    auto row = ext_row_load(conn, id);
    if (!row) fail("not_found");
    return std::move(row->info.manifest);
}

std::optional<std::string> ext_storage_read(db::Connection& conn, const vault::Vault& vault, const std::string& id,
                                            const std::string& scope, const std::string& key) {
    // The sealed bytes are copied out in a block of their own, so the statement handle is gone
    // before the decryption starts.
    std::vector<std::uint8_t> sealed;
    {
        auto s = conn.cached("SELECT value FROM ext_storage WHERE ext_id=?1 AND scope=?2 AND key=?3");
        s->bind_all(id, scope, key);
        if (!s->step()) return std::nullopt;
        sealed = s->get_blob(0);
    }
    const auto plain = vault::open_with_vault_key(vault, sealed);
    std::string text(plain.begin(), plain.end());
    // Callers parse this text or count its units, and both rest on valid UTF-8.
    if (!core::valid_utf8(text)) fail("bad_value");
    return text;
}

// Includes the settings row, which storage_usage leaves out. The aggregate yields one row even for
// an extension without any, and COALESCE turns its null sum into 0.
StorageTotals ext_storage_totals(db::Connection& conn, const std::string& id) {
    auto s = conn.cached("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM ext_storage WHERE ext_id=?1");
    s->bind(1, id);
    s->step();
    return {s->get_int64(0), s->get_int64(1)};
}

// Answers the totals as they would stand after the write; the quota is left to the caller. From
// 1000 bytes and 10 rows, a 2-byte key with a 30-byte value replacing a row of size 12 gives 1020
// and 10; as a new row it gives 1032 and 11.
StorageTotals ext_storage_check_value(db::Connection& conn, const std::string& id, const std::string& scope,
                                      const std::string& key, std::string_view value, StorageTotals current) {
    // Bytes bound the units from above, so short values never need the count.
    if (value.size() > VALUE_MAX_UNITS && utf16_units(value) > VALUE_MAX_UNITS) fail("too_large");
    if (!is_json_value(value)) fail("bad_value");
    auto s = conn.cached("SELECT size FROM ext_storage WHERE ext_id=?1 AND scope=?2 AND key=?3");
    s->bind_all(id, scope, key);
    const bool existed = s->step();
    const std::int64_t old_size = existed ? s->get_int64(0) : 0;
    return {current.bytes + static_cast<std::int64_t>(key.size() + value.size()) - old_size,
            current.rows + (existed ? 0 : 1)};
}

void ext_storage_upsert(db::Connection& conn, const vault::Vault& vault, const std::string& id,
                        const std::string& scope, const std::string& key, std::string_view value) {
    const auto sealed = vault::seal_with_vault_key(vault, core::as_bytes(value));
    auto s = conn.cached(
        "INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(ext_id, scope, key) DO UPDATE SET size=excluded.size, value=excluded.value");
    // The size is that of the plain key and value, not of the sealed blob. It must stay the sum
    // ext_storage_check_value uses, or the totals would drift from what was checked.
    s->bind_all(id, scope, key, static_cast<std::int64_t>(key.size() + value.size()));
    s->bind_blob(5, sealed);
    s->run();
}

void ext_storage_put(db::Connection& conn, const vault::Vault& vault, const std::string& id, const std::string& scope,
                     const std::string& key, std::string_view value) {
    ext_require_unlocked(vault);
    const auto after = ext_storage_check_value(conn, id, scope, key, value, ext_storage_totals(conn, id));
    // Reaching a limit exactly is still allowed.
    if (after.bytes > STORAGE_QUOTA_BYTES || after.rows > STORAGE_MAX_ROWS) fail("quota");
    ext_storage_upsert(conn, vault, id, scope, key, value);
}

// Leaves the settings row in place, so clearing the storage does not reset the user's settings.
void ext_storage_clear_all(db::Connection& conn, const std::string& id) {
    conn.prepare("DELETE FROM ext_storage WHERE ext_id=?1 AND NOT (scope='' AND key=?2)")
        .bind_all(id, SETTINGS_KEY)
        .run();
}

OJson storage_usage(db::Connection& conn, const std::string& id) {
    std::int64_t global = 0, vode = 0, card = 0, keys = 0;
    // The first five characters reduce "vode:42" to "vode:" and keep the global scope as the empty
    // string, so the rows fall into at most one group per kind of scope.
    auto s = conn.cached(
        "SELECT substr(scope, 1, 5), SUM(size), COUNT(*) FROM ext_storage WHERE ext_id=?1 AND NOT (scope='' AND "
        "key=?2) GROUP BY 1");
    s->bind_all(id, SETTINGS_KEY);
    while (s->step()) {
        const std::string head = s->get_text(0);
        const std::int64_t sum = s->get_int64(1);
        (head == "vode:" ? vode : head == "card:" ? card : global) += sum;
        keys += s->get_int64(2);
    }
    return OJson{{"global", global}, {"vode", vode}, {"card", card}, {"keys", keys}, {"quota", STORAGE_QUOTA_BYTES}};
}

std::optional<std::string> storage_get(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                                       const std::optional<std::string>& scope) {
    valid_key(key);
    require_scope(scope_of(scope));
    // Refuses a locked vault before waiting for the database; open_in asks again once the lock is
    // held.
    ext_require_unlocked(vault);
    auto conn = db.lock();
    // One read transaction for the steps' few queries instead of one each.
    db::Transaction tx(*conn);
    open_in(vault, *conn, id);
    auto value = ext_storage_read(*conn, vault, id, scope_of(scope), key);
    tx.commit();
    return value;
}

void storage_set(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                 const std::string& value, const std::optional<std::string>& scope) {
    valid_key(key);
    require_scope(scope_of(scope));
    ext_require_unlocked(vault);
    auto conn = db.lock();
    // The checks and the write in one transaction, taken for writing from the start.
    db::Transaction tx(*conn, "BEGIN IMMEDIATE");
    open_in(vault, *conn, id);
    ext_storage_put(*conn, vault, id, scope_of(scope), key, value);
    tx.commit();
}

void storage_delete(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                    const std::optional<std::string>& scope) {
    valid_key(key);
    require_scope(scope_of(scope));
    auto conn = open_for(vault, db, id);
    ext_require_unlocked(vault);
    // Deleting a key that has no row is not an error.
    conn->prepare("DELETE FROM ext_storage WHERE ext_id=?1 AND scope=?2 AND key=?3")
        .bind_all(id, scope_of(scope), key)
        .run();
}

OJson storage_keys(vault::Vault& vault, db::Db& db, const std::string& id, const std::optional<std::string>& scope,
                   const std::optional<std::string>& prefix_arg, const std::optional<std::string>& after,
                   std::optional<std::uint64_t> limit_arg) {
    require_scope(scope_of(scope));
    if ((prefix_arg && prefix_arg->size() > KEY_MAX_BYTES) || (after && after->size() > KEY_MAX_BYTES) ||
        (limit_arg && (*limit_arg < 1 || *limit_arg > STORAGE_PAGE)))
        fail("bad_request");
    auto conn = open_for(vault, db, id);
    ext_require_unlocked(vault);
    const std::size_t limit = limit_arg.value_or(STORAGE_PAGE);
    const std::string prefix = prefix_arg.value_or("");
    // Past `after` when it lies at or beyond the prefix; otherwise from the prefix itself.
    const bool exclusive = after && after->compare(prefix) >= 0;
    // With the prefix "img", an `after` of "img3" starts past "img3"; an `after` of "a" sorts
    // before the prefix, so the page starts at "img" itself, included.
    const std::string start = exclusive ? *after : prefix;

    // The character ';' directly follows ':', so the excluded range is the keys that begin with
    // "qel:". One row more than the limit is asked for, to learn whether another page exists.
    auto s = conn->cached(
        "SELECT key FROM ext_storage WHERE ext_id=?1 AND scope=?2 AND (key > ?3 OR (?4 = 0 AND key = ?3)) "
        "AND NOT (key >= 'qel:' AND key < 'qel;') ORDER BY key LIMIT ?5");
    s->bind_all(id, scope_of(scope), start, exclusive, static_cast<std::int64_t>(limit + 1));
    std::vector<std::string> keys;
    try {
        while (s->step()) {
            // SQLite can hold other types in a text column; such a key is passed over.
            if (s->column_type(0) != SQLITE_TEXT) continue;
            std::string key = s->get_text(0);
            // Relies on the key order: keys sharing a prefix lie together, so the first one
            // outside it ends the search.
            if (!key.starts_with(prefix)) break;
            keys.push_back(std::move(key));
        }
    } catch (const std::exception&) {
        // A failure while reading ends the page where it stands.
    }
    OJson next = nullptr;
    // With a limit of 2 and the keys a, b, c, the third is dropped and next is "b"; passing that
    // as `after` resumes at c. On the last page next stays null.
    if (keys.size() > limit) {
        keys.resize(limit);
        next = keys.back();
    }
    return OJson{{"keys", keys}, {"next", next}};
}

OJson storage_get_many(vault::Vault& vault, db::Db& db, const std::string& id, const std::vector<std::string>& keys,
                       const std::optional<std::string>& scope) {
    for (const auto& key : keys) valid_key(key);
    require_scope(scope_of(scope));
    auto conn = open_for(vault, db, id);
    ext_require_unlocked(vault);
    if (keys.size() > STORAGE_PAGE) fail("bad_request");
    auto out = OJson::array();
    std::size_t reply = 0;
    for (const auto& key : keys) {
        auto value = ext_storage_read(*conn, vault, id, scope_of(scope), key);
        // A key without a row is left out, so the reply can be shorter than the request and
        // callers must match by key.
        if (!value) continue;
        // Each pair costs a fixed 8 units plus its texts: the key "ab" with the value "10" adds
        // 12. Passing the limit fails the whole call; no partial reply is returned.
        reply += 8 + utf16_units(key) + utf16_units(*value);
        if (reply > REPLY_MAX_UNITS) fail("too_large");
        out.push_back(OJson::array({key, std::move(*value)}));
    }
    return out;
}

void storage_set_many(vault::Vault& vault, db::Db& db, const std::string& id, const std::vector<StorageEntry>& entries,
                      const std::optional<std::string>& scope_arg) {
    for (const auto& [key, value] : entries) valid_key(key);
    const std::string scope = scope_of(scope_arg);
    require_scope(scope);
    auto conn = open_for(vault, db, id);
    ext_require_unlocked(vault);
    if (entries.size() > STORAGE_PAGE) fail("bad_request");
    std::size_t batch = 0;
    // Counts each entry sent, including those a later entry of the same key replaces.
    for (const auto& [key, value] : entries) batch += key.size() + value.size();
    if (batch > BATCH_MAX_BYTES) fail("too_large");

    // The last entry of each key, in the order of those last entries.
    std::map<std::string_view, std::size_t> last;
    // For a=1, b=2, a=3 the map ends with a at index 2 and b at 1, so b=2 and a=3 are kept. The
    // views point into entries, which outlives the map.
    for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].first] = i;
    std::vector<const StorageEntry*> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (last[entries[i].first] == i) kept.push_back(&entries[i]);

    StorageTotals totals = ext_storage_totals(*conn, id);
    // Each check builds on the totals of the one before. This needs distinct keys: old sizes come
    // from the table, so a new key listed twice would count as two rows. The quota is compared
    // once at the end, so a shrinking entry can make room for a growing one.
    for (const auto* e : kept) totals = ext_storage_check_value(*conn, id, scope, e->first, e->second, totals);
    if (totals.bytes > STORAGE_QUOTA_BYTES || totals.rows > STORAGE_MAX_ROWS) fail("quota");

    // Makes the writes all or nothing; a savepoint works with or without a transaction already
    // open.
    conn->exec("SAVEPOINT ext_set_many;");
    try {
        for (const auto* e : kept) ext_storage_upsert(*conn, vault, id, scope, e->first, e->second);
    } catch (...) {
        try {
            // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE closes it.
            conn->exec("ROLLBACK TO ext_set_many; RELEASE ext_set_many;");
        } catch (...) {
            // The statement's own failure is what the caller hears.
        }
        throw;
    }
    conn->exec("RELEASE ext_set_many;");
}

void storage_clear(vault::Vault& vault, db::Db& db, const std::string& id) {
    auto conn = open_for(vault, db, id);
    ext_storage_clear_all(*conn, id);
}

OJson storage_usage_of(vault::Vault& vault, db::Db& db, const std::string& id) {
    auto conn = open_for(vault, db, id);
    return storage_usage(*conn, id);
}

}  // namespace ovik::extensions
