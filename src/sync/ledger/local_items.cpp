/*
 * Lists the open vault's syncable items from its database rows, giving each a stamp that shows
 * change and a source that tells where the body is found. File-backed kinds go through
 * blob_rows_read into a BlobRows, whose rows can be compared by stamp alone and turned into a
 * LocalItem when needed. The other table-backed kinds are built directly in local_items_read, with
 * a hash of the content or a column's text as stamp. Helpers for card pictures and for setting a
 * vault's sync identity follow at the end.
 */
#include "sync/ledger/local_items.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "db/db_compact.hpp"
#include "media/image_store.hpp"
#include "storage/card_org.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/column_value.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/sync_state.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::sync {

namespace {

// Several tables are read here, so the message carries the statement as well as the column name.
[[noreturn]] void local_column_fault(const db::Statement& st, int i) {
    throw Error("column " + st.column_name(i) + " of " + st.sql() + " holds a value of the wrong type");
}
std::string local_text(const db::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) local_column_fault(st, i);
    return st.get_text(i);
}
std::optional<std::string> local_opt_text(const db::Statement& st, int i) {
    if (st.is_null(i)) return std::nullopt;
    return local_text(st, i);
}
std::int64_t local_int(const db::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_INTEGER) local_column_fault(st, i);
    return st.get_int64(i);
}

// The organisation as one text: each optional as None or Some("...") with quotes, backslashes
// and control characters escaped, so a change of any field changes the text. Written at `p`,
// which has room for org_part_max(v); the end returned.
char* org_part(char* p, std::optional<std::string_view> v) {
    auto put = [&](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    // None is written without quotes and a present value always with them, so a missing field, an
    // empty one and one holding the word None give three different texts.
    if (!v) {
        put("None");
        return p;
    }
    put("Some(\"");
    for (const char c : *v) {
        const auto u = static_cast<unsigned char>(c);
        // Escaping the quote and the backslash keeps a value from imitating the end of its own
        // field: a"b is written as Some("a\"b").
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            put("\\u{");
            *p++ = kHex[u >> 4];
            *p++ = kHex[u & 0xf];
            *p++ = '}';
        } else {
            *p++ = c;
        }
    }
    put("\")");
    return p;
}
// "Some(\"" and "\")" around at most six characters a byte ("\u{1f}").
std::size_t org_part_max(std::optional<std::string_view> v) { return v ? 8 + 6 * v->size() : 4; }

// A card's row stamp: "{updated_at}:" and the first 12 bytes of the SHA-256 of its
// organisation text in lower-case hex, written to `out`; `org` is scratch.
std::size_t card_stamp_chars(std::int64_t updated_at, std::optional<std::string_view> folder_id, bool favorite,
                             std::optional<std::string_view> tags, std::optional<std::string_view> notes,
                             std::string& org, char (&out)[BlobRows::kRowStampMax]) {
    // The 8 covers the longest separators, "|false|" with 7 characters and the single "|". With
    // all three fields absent the room is 4 + 4 + 4 + 8 = 20, exactly the length of
    // "None|false|None|None".
    const std::size_t room = org_part_max(folder_id) + org_part_max(tags) + org_part_max(notes) + 8;
    // The size of org serves as its capacity: it only grows, at least doubling, and may hold
    // leftovers of an earlier card. Only the part up to p is hashed below.
    if (org.size() < room) org.resize(std::max(room, 2 * org.size()));
    char* const begin = org.data();
    char* p = org_part(begin, folder_id);
    const std::string_view mark = favorite ? "|true|" : "|false|";
    std::memcpy(p, mark.data(), mark.size());
    p = org_part(p + mark.size(), tags);
    *p++ = '|';
    p = org_part(p, notes);
    const auto digest = core::sha256({reinterpret_cast<const std::uint8_t*>(begin), static_cast<std::size_t>(p - begin)});
    // The longest 64-bit number takes 20 characters, so with the colon and 24 hex digits the stamp
    // needs at most 45 of the 48. No NUL is written, so callers must use the returned length.
    char* q = std::to_chars(out, out + sizeof out, updated_at).ptr;
    *q++ = ':';
    return static_cast<std::size_t>(core::hex_write(std::span(digest).first(12), q) - out);
}

// The positions of id, blob_path and updated_at match the shorter select in blob_rows_read; the
// columns after them are read for cards alone.
constexpr const char* kCardColumns =
    "SELECT id, blob_path, updated_at, folder_id, favorite, tags, notes, created_at FROM cards";

// A table name cannot be a bound parameter, so it is joined into the SQL; it comes from these
// fixed names and never from the caller's text. An empty result means the kind has no table here,
// and cards are handled before the call.
std::string_view table_of_kind(std::string_view kind) {
    if (kind == "vode") return "chats";
    if (kind == "forge") return "forge_sessions";
    if (kind == "story") return "stories";
    if (kind == "lorebook") return "worldbooks";
    return {};
}

// For a database at "/data/app.db" this gives "/data/images". A failed lookup, an empty path or a
// bare file name without a directory gives none.
std::optional<std::string> images_folder_of(db::Connection& conn) {
    std::string file;
    try {
        file = db::db_file_path(conn);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (file.empty()) return std::nullopt;
    const auto parent = std::filesystem::path(file).parent_path();
    if (parent.empty()) return std::nullopt;
    return (parent / "images").string();
}

}  // namespace

// A known kind with no matching rows gives an empty BlobRows, not none. Callers rely on the
// difference to tell "nothing stored" from "not file-backed".
std::optional<BlobRows> blob_rows_read(db::Connection& conn, std::string_view kind, const std::optional<std::string>& id) {
    const bool cards = kind == "card";
    const auto table = cards ? std::string_view("cards") : table_of_kind(kind);
    if (table.empty()) return std::nullopt;
    // One item by its key, not "?1 IS NULL OR id = ?1": SQLite cannot use the key for that
    // and would read the whole table for every item.
    const std::string select = cards ? std::string(kCardColumns) : "SELECT id, blob_path, updated_at FROM " + std::string(table);
    auto st = id ? conn.cached(select + " WHERE id = ?1") : conn.cached(select);
    if (id) st->bind_all(*id);
    BlobRows out;
    out.cards_ = cards;
    // The reader puts the texts into out.text_ and the rows hold spans of it, so rows and buffer
    // belong together and a span means nothing against another buffer.
    const ColumnReader col(*st, out.text_, local_column_fault);
    while (st->step()) {
        BlobRows::Row& row = out.rows_.emplace_back();
        // The columns in the order the items were always read, so the same bad column is the
        // one named.
        row.id = col.text(0);
        // If blob_path and updated_at are both of the wrong type, a card reports updated_at and
        // any other kind reports blob_path.
        if (cards) {
            row.updated = col.num(2);
            row.folder_id = col.opt_text(3);
            row.favorite = col.num(4) != 0;
            row.tags = col.opt_text(5);
            row.notes = col.opt_text(6);
            row.created = col.num(7);
            row.path = col.path(1);
        } else {
            row.path = col.path(1);
            row.updated = col.num(2);
        }
    }
    return out;
}

std::optional<std::string> BlobRows::opt_text(const TextBuffer::Span& s) const {
    if (!s.present) return std::nullopt;
    return std::string(text_.view(s));
}

// Outside cards the stamp is the bare updated_at number, so scratch is not touched.
std::size_t BlobRows::row_stamp(std::size_t i, std::string& scratch, char (&out)[kRowStampMax]) const {
    const Row& row = rows_[i];
    if (!cards_) return static_cast<std::size_t>(std::to_chars(out, out + sizeof out, row.updated).ptr - out);
    return card_stamp_chars(row.updated, text_.opt_view(row.folder_id), row.favorite, text_.opt_view(row.tags),
                            text_.opt_view(row.notes), scratch, out);
}

LocalItem BlobRows::item(std::size_t i, std::string_view kind) const {
    const Row& row = rows_[i];
    LocalItem item;
    item.kind = kind;
    item.id = text_.view(row.id);
    std::string scratch;
    char stamp[kRowStampMax];
    // The stamp has no terminator, so the text is taken by length.
    item.stamp.assign(stamp, row_stamp(i, scratch, stamp));
    if (!cards_) {
        // A missing organisation marks a body that is not a card's; times stay unset for these
        // kinds too.
        item.source = BlobFile{std::string(text_.view(row.path)), std::nullopt};
        return item;
    }
    CardRowOrg org;
    org.folder_id = opt_text(row.folder_id);
    org.favorite = row.favorite;
    // The stamp was made from the tags text as stored; the split list only serves the body.
    org.tags = storage::tags_split(opt_text(row.tags));
    org.notes = opt_text(row.notes);
    item.times = std::pair(row.created, row.updated);
    item.source = BlobFile{std::string(text_.view(row.path)), std::move(org)};
    return item;
}

// Tries the file-backed kinds first, then one block for each remaining kind. An id of none is
// bound as NULL, which makes the "?1 IS NULL" test true and selects all rows.
std::vector<LocalItem> local_items_read(db::Connection& conn, std::string_view kind,
                                        const std::optional<std::string>& id) {
    std::vector<LocalItem> items;
    // This tests whether the kind is file-backed, not whether there are rows: an empty table
    // returns an empty list here.
    if (const auto blobs = blob_rows_read(conn, kind, id)) {
        items.reserve(blobs->size());
        for (std::size_t i = 0; i < blobs->size(); ++i) items.push_back(blobs->item(i, kind));
        return items;
    }
    auto inline_item = [&](std::string item_id, nlohmann::json body) {
        LocalItem item;
        item.kind = kind;
        item.id = std::move(item_id);
        // The hash is taken before the body is moved into the source on the next line.
        item.stamp = content_hash(body);
        item.source = InlineBody{std::move(body)};
        items.push_back(std::move(item));
    };
    if (kind == "folder") {
        auto st = conn.cached(
            "SELECT id, parent_id, name, kind, hidden, show_nested FROM folders WHERE ?1 IS NULL OR id = ?1");
        st->bind_all(id);
        while (st->step()) {
            auto fid = local_text(*st, 0);
            const auto parent = local_opt_text(*st, 1);
            // The body is what content_hash covers, so adding or renaming a member changes the
            // stamps of unchanged folders. A folder without a parent keeps the member as null.
            nlohmann::json body = {{"id", fid},
                                   {"parent_id", parent ? nlohmann::json(*parent) : nlohmann::json(nullptr)},
                                   {"name", local_text(*st, 2)},
                                   {"kind", local_text(*st, 3)},
                                   {"hidden", local_int(*st, 4) != 0},
                                   {"show_nested", local_int(*st, 5) != 0}};
            inline_item(std::move(fid), std::move(body));
        }
        return items;
    }
    if (kind == "folder_item") {
        auto st = conn.cached(
            "SELECT kind, item_id, folder_id FROM folder_items WHERE ?1 IS NULL OR (kind || ':' || item_id) = ?1");
        st->bind_all(id);
        while (st->step()) {
            auto k = local_text(*st, 0);
            auto item_id = local_text(*st, 1);
            // Must be built the same way as the expression in the query, or a lookup by id would
            // miss: kind "card" and item "42" give "card:42". It is also built before both parts
            // are moved away.
            auto composed = k + ":" + item_id;
            inline_item(std::move(composed),
                        {{"kind", std::move(k)}, {"item_id", std::move(item_id)}, {"folder_id", local_text(*st, 2)}});
        }
        return items;
    }
    if (kind == "setting") {
        // Preparing the query on a database without this table would fail, so the check comes
        // first.
        if (!table_exists(conn, "settings")) return items;
        auto st = conn.cached("SELECT key, blob FROM settings WHERE ?1 IS NULL OR key = ?1");
        st->bind_all(id);
        while (st->step()) {
            auto key = local_text(*st, 0);
            // Skipped before the blob is read, so a wrong type in the blob of an unsynced key does
            // not fail the read.
            if (!synced_setting_key(key)) continue;
            LocalItem item;
            item.kind = kind;
            item.id = std::move(key);
            auto blob = local_text(*st, 1);
            // Hashes the text as stored, without opening it, so no key is needed for a scan.
            item.stamp = bytes_hash(blob);
            item.source = SealedText{std::move(blob)};
            items.push_back(std::move(item));
        }
        return items;
    }
    if (kind == "resolution") {
        // Only resolved conflicts are items; the filter on resolved_at also ensures that column 2
        // is not NULL when it is read as an integer.
        auto st = conn.cached(
            "SELECT id, choice, resolved_at FROM sync_conflicts WHERE resolved_at IS NOT NULL AND (?1 IS NULL OR id = ?1)");
        st->bind_all(id);
        while (st->step()) {
            auto cid = local_text(*st, 0);
            const auto choice = local_opt_text(*st, 1);
            nlohmann::json body = {{"id", cid},
                                   {"choice", choice ? nlohmann::json(*choice) : nlohmann::json(nullptr)},
                                   {"at", local_int(*st, 2)}};
            inline_item(std::move(cid), std::move(body));
        }
        return items;
    }
    if (kind == "art") {
        // The folder follows from the database's own path, and without one no query is run.
        const auto folder = images_folder_of(conn);
        if (!folder) return items;
        auto st = conn.cached(
            "SELECT id, image FROM cards WHERE image IS NOT NULL AND image != '' AND (?1 IS NULL OR id = ?1)");
        st->bind_all(id);
        while (st->step()) {
            LocalItem item;
            item.kind = kind;
            item.id = local_text(*st, 0);
            // The image column's text is used twice, as the stamp and as ArtSource's image, so it
            // must be set before the source copies it.
            item.stamp = local_text(*st, 1);
            item.source = ArtSource{*folder, item.stamp};
            items.push_back(std::move(item));
        }
        return items;
    }
    return items;
}

// Builds a local ImagesDir for the given folder, so the path depends on the arguments and not on a
// directory set elsewhere.
std::string picture_path(const std::string& images_folder, std::string_view card_id) {
    media::ImagesDir images;
    images.set(images_folder);
    return media::image_key_dir(images, card_id) + "/" + media::image_file_stem(card_id) + std::string(media::kPictureExt);
}

std::optional<std::vector<std::uint8_t>> picture_read(const vault::Vault& vault, const std::string& path) {
    return vault::file_read_maybe_sealed(vault, path);
}

nlohmann::json picture_descriptor(std::string_view name, std::string_view mime, const std::vector<std::uint8_t>& bytes) {
    return {{"id", name}, {"mime", mime}, {"hash", core::bytes_sha256_hex(bytes)}};
}

void vault_sync_uuid_set(vault::VaultRegistry& registry, vault::Vault& vault, db::Db& db, std::string_view vault_id,
                         std::optional<std::string> sync_uuid) {
    // Held until the function returns, so the read, the change and the write of the list happen
    // under one lock.
    auto hold = library::vault_list_lock(registry);
    auto list = library::vault_list_read(vault, db);
    for (auto& entry : list.list) {
        if (entry.id != vault_id) continue;
        entry.sync_uuid = std::move(sync_uuid);
        // Writes the whole list back after the first entry with this id. When no entry matches,
        // nothing is written and the error below is thrown.
        library::vault_list_write(vault, db, list);
        return;
    }
    throw Error("That vault is gone.");
}

}  // namespace ovik::sync
