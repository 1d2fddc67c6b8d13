/*
 * Compares the items this device holds with their ledger rows and makes new versions for those
 * that differ. A scan first compares cheap stamps (the row's stamp, plus size and time for files)
 * and reads and hashes content only when the stamp moved; the hash then decides whether there is a
 * new version. Results are gathered in memory and committed once at the end. Beside the scan stand
 * single-item steps that write a deletion, a repeated version or a restored body, and loaders that
 * give an item's body as a tree or as canonical text.
 */
#include "sync/ledger/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_org.hpp"
#include "storage/json_text_read.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/canonical_text.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/settings_items.hpp"
#include "vault/crypto.hpp"

namespace ovik::sync {

// The clock is read in whole seconds, so the milliseconds given here are multiples of 1000.
std::int64_t scan_time_now() { return static_cast<std::int64_t>(core::now_secs()) * 1000; }

namespace {

// A ledger stamp in its parts, so an unchanged item is compared with its row without building
// the text: the row stamp and, for files, the file stamp in a buffer of its own.
struct StampParts {
    // A view, not a copy: the item or buffer it points into must outlive these parts.
    std::string_view row;
    bool has_file = false;
    std::size_t file_len = 0;
    char file[48];  // "{size}:{ns}" is at most 20 + 1 + 19 digits

    std::string_view file_part() const { return {file, file_len}; }
    // Gives the same answer as comparing with text(), without an allocation. With row "17" and
    // file part "5:900", a stored "17:5:900" matches: 8 characters are 2 + 1 + 5, it starts with
    // "17", index 2 is ':' and the rest from index 3 is "5:900". A row without a stored stamp
    // never matches, so its item is read.
    bool equals(std::optional<std::string_view> stored) const {
        if (!stored) return false;
        const std::string_view s = *stored;
        if (!has_file) return s == row;
        return s.size() == row.size() + 1 + file_len && s.starts_with(row) && s[row.size()] == ':' &&
               s.substr(row.size() + 1) == file_part();
    }
    std::string text() const {
        std::string out(row);
        if (has_file) {
            out.push_back(':');
            out.append(file_part());
        }
        return out;
    }
};

std::size_t file_stamp_chars(const char* path, char (&buf)[48]) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        constexpr std::string_view missing = "missing";
        missing.copy(buf, missing.size());
        return missing.size();
    }
    // Times before 1970 become 0, which keeps a minus sign out of the stamp.
    const std::int64_t ns = st.st_mtim.tv_sec < 0 ? 0
                                                  : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                                        st.st_mtim.tv_nsec;
    char* end = buf + sizeof buf;
    char* p = std::to_chars(buf, end, static_cast<std::int64_t>(st.st_size)).ptr;
    *p++ = ':';
    return static_cast<std::size_t>(std::to_chars(p, end, ns).ptr - buf);
}

// The row part views item.stamp, so the item must outlive the result. Bodies held inline or as
// sealed text have no file, and their row stamp alone must tell of a change.
StampParts stamp_parts(const LocalItem& item) {
    StampParts parts;
    parts.row = item.stamp;
    if (const auto* blob = std::get_if<BlobFile>(&item.source)) {
        parts.has_file = true;
        parts.file_len = file_stamp_chars(blob->path.c_str(), parts.file);
    } else if (const auto* art = std::get_if<ArtSource>(&item.source)) {
        parts.has_file = true;
        parts.file_len = file_stamp_chars(picture_path(art->images_folder, item.id).c_str(), parts.file);
    }
    return parts;
}

ScanEntries::Key entry_key(const Entry& e) { return {e.kind, e.id}; }

// The scan's entries: the rows that still hold their item's current entry, kind run by kind run
// in the order of kind names and each run in id order, so that they are mostly in key order
// already, then the new versions.
ScanEntries scan_entries(const ScopeRead& read, const std::vector<char>& current, std::vector<Entry>& fresh) {
    // A copy of the runs is sorted, since `read` is const; the rows themselves stay where they
    // are.
    auto runs = read.runs;
    std::stable_sort(runs.begin(), runs.end(), [&](const ScopeRead::Run& a, const ScopeRead::Run& b) {
        return read.rows.kind(a.begin) < read.rows.kind(b.begin);
    });
    // Counted beforehand because the entries are filled by index: the vector must have exactly one
    // place for each marked row and each new version.
    std::size_t kept = fresh.size();
    for (const char c : current) kept += c != 0;
    std::vector<Entry> entries(kept);
    std::size_t n = 0;
    for (const auto& run : runs)
        for (std::size_t i = run.begin; i < run.end; ++i)
            if (current[i]) read.rows.entry_to(i, entries[n++]);
    for (auto& entry : fresh) entries[n++] = std::move(entry);
    return ScanEntries(std::move(entries));
}

}  // namespace

// Keeps the entries in strictly ascending key order, as find's binary search needs. Input already
// in that order is moved in whole, after one pass over neighbouring pairs.
ScanEntries::ScanEntries(std::vector<Entry> entries) {
    const auto less = [](const Entry& a, const Entry& b) { return entry_key(a) < entry_key(b); };
    if (std::adjacent_find(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return !less(a, b); }) ==
        entries.end()) {
        sorted_ = std::move(entries);
        return;
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted instead of entries. The sort is stable and the loop below skips a key
    // equal to the last one kept, so the first given of two equal keys wins: keys b, a, b give the
    // order 1, 0, 2 and keep a and the first b.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(entries[a], entries[b]); });
    sorted_.reserve(order.size());
    for (const std::size_t i : order)
        if (sorted_.empty() || less(sorted_.back(), entries[i])) sorted_.push_back(std::move(entries[i]));
}

const Entry* ScanEntries::find(Key key) const {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                     [](const Entry& e, const Key& k) { return entry_key(e) < k; });
    // lower_bound stops at the first key not below the one sought, which may be a greater one, so
    // equality is tested as well.
    if (at == sorted_.end() || entry_key(*at) != key) return nullptr;
    return &*at;
}

const Entry& ScanEntries::at(Key key) const {
    const Entry* e = find(key);
    if (!e) throw std::out_of_range("no scan entry of that kind and id");
    return *e;
}

std::string file_stamp(const std::string& path) {
    char buf[48];
    return std::string(buf, file_stamp_chars(path.c_str(), buf));
}

std::string ledger_stamp(const LocalItem& item) { return stamp_parts(item).text(); }

// Builds the body according to where the item's content lives. An empty result means it could not
// be read now, not that the item is gone; callers must not take it for a deletion.
std::optional<nlohmann::json> item_body_read(const vault::Vault& vault, const LocalItem& item, const KnownDocs* known) {
    try {
        if (const auto* inl = std::get_if<InlineBody>(&item.source)) return inl->body;
        if (const auto* blob = std::get_if<BlobFile>(&item.source)) {
            // A document the caller already has for this path stands in for reading the file. It
            // is copied, since the merge below changes the document.
            const nlohmann::json* given = nullptr;
            if (known)
                if (const auto it = known->find(blob->path); it != known->end()) given = &it->second;
            auto doc = given ? std::optional<nlohmann::json>(*given) : storage::blob_json_load(vault, blob->path);
            if (!doc) return std::nullopt;
            // The organisation (folder, favourite, tags, notes) lives in the row and not in the
            // file, so it is merged in before the body is hashed or handed out.
            if (blob->org) storage::card_org_merge(*doc, blob->org->folder_id, blob->org->favorite, blob->org->tags,
                                                   blob->org->notes);
            return doc;
        }
        if (const auto* sealed = std::get_if<SealedText>(&item.source)) {
            const auto raw = core::base64_decode(sealed->text);
            if (!raw) return std::nullopt;
            const auto plain = vault::open_with_vault_key(vault, *raw);
            std::string text(plain.begin(), plain.end());
            // JSON strings are UTF-8, so text with other bytes is turned away before one is made
            // of it.
            if (!core::valid_utf8(text)) return std::nullopt;
            return nlohmann::json(std::move(text));
        }
        if (const auto* art = std::get_if<ArtSource>(&item.source)) {
            const auto bytes = picture_read(vault, picture_path(art->images_folder, item.id));
            if (!bytes) return std::nullopt;
            return picture_descriptor(item.id, art->image, *bytes);
        }
    } catch (const std::exception&) {
        // Locked vault, wrong key, damage: the item is skipped and retried by a later scan.
    }
    return std::nullopt;
}

namespace {

// A chat's members beside its messages, as the whole document's reader reads them; none where
// the text cannot say which members those are or that reader refuses them.
std::optional<nlohmann::json> head_tree_read(const TopMembers& top) {
    const auto head = top.text_without("messages");
    if (!head) return std::nullopt;
    try {
        return storage::json_read(*head);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Gives the content hash and, for chat-like kinds, the members beside the messages. Whichever road
// is taken, the hash must come out the same for the same content, or an untouched item would get a
// new version.
std::optional<ItemHash> item_hash_read(const vault::Vault& vault, const LocalItem& item) {
    const bool chat_like = chat_like_kind(item.kind);
    const auto* blob = std::get_if<BlobFile>(&item.source);
    // Only a plain file can be hashed from its own text. With organisation to merge, the text on
    // disk is not the whole body, so the tree is built first.
    if (!blob || blob->org) {
        auto body = item_body_read(vault, item);
        if (!body) return std::nullopt;
        ItemHash out{sync_item_body_key(item.kind, *body), std::nullopt};
        if (chat_like) out.head = without_messages(*body);
        return out;
    }
    // A document sealed as it stands is hashed from its text: the canonical text is written from
    // the text as it is read, and only a chat's members beside its messages are read as a tree.
    try {
        core::ByteBuffer plain;
        if (vault::open_file_with_vault_key(vault, blob->path, {}, plain) != 0) return std::nullopt;
        const std::string_view text = core::json_text(plain);
        TopMembers top;
        if (auto hash = content_hash_of_text(text, core::JsonRepeats::LaterWins, core::kStrictJsonDepth,
                                             chat_like ? &top : nullptr)) {
            if (!chat_like) return ItemHash{*std::move(hash), std::nullopt};
            // If the head cannot be read from the text, the hash just found is dropped too and
            // both are made again from the tree below.
            if (auto head = head_tree_read(top)) return ItemHash{*std::move(hash), std::move(head)};
        }
        // What the text road does not take is read as the tree the hash is defined over.
        const nlohmann::json body = storage::json_read(text);
        ItemHash out{content_hash(body), std::nullopt};
        if (chat_like) out.head = without_messages(body);
        return out;
    } catch (const std::exception&) {
        // Locked vault, wrong key, damage: as item_body_read, the item waits for a later scan.
        return std::nullopt;
    }
}

// Visits the local items in the scope, gathers the writes and commits them together. It never
// makes a deletion: a row whose item was not found is left as it is and merely stays out of
// result.entries, as do deleted rows and items that could not be read. Writing a tombstone is
// ledger_touch_item's work.
ScanResult ledger_scan(db::Db& db, const vault::Vault& vault, const std::string& device, const ScanScope& scope,
                       std::int64_t now_ms) {
    const auto kinds = scope.kind_list();
    auto read = ledger_read_scope(db, scope, kinds);
    for (const auto& kind : kinds) {
        // The items of these kinds are made from settings with the vault's help, so their groups
        // are added here to those ledger_read_scope gave. The filters narrow them to the scope's
        // one id or one settings row.
        if (!settings_derived_kind(kind)) continue;
        std::optional<std::string> item_filter, key_filter;
        if (scope.form == ScopeForm::OneItem) item_filter = scope.id;
        if (scope.form == ScopeForm::Row) key_filter = scope.key;
        auto& group = read.items.emplace_back();
        group.kind = kind;
        group.items = sync_kind_rows(vault, db, kind, item_filter, key_filter);
    }

    ScanResult result;
    std::vector<std::pair<Entry, std::optional<std::string>>> writes;
    std::vector<HeadRecord> heads;
    // Per ledger row: whether its entry is its item's current one after the visit.
    std::vector<char> current(read.rows.size(), 0);
    std::vector<Entry> fresh;
    std::vector<std::pair<std::string, std::string>> made;  // items that had versions beside the row
    // An item whose stamp is the one its live row keeps is unchanged, and nothing more is made
    // of it; the row of (kind, id) is looked up once.
    auto unchanged = [&](std::string_view kind, std::string_view id, const StampParts& stamp,
                         std::optional<std::size_t>& at) {
        // `at` is set even when the answer is false, so visit can reuse the lookup.
        at = read.find(kind, id);
        if (!at || read.rows.deleted(*at) || !stamp.equals(read.rows.stamp(*at))) return false;
        current[*at] = 1;
        return true;
    };
    auto visit = [&](const LocalItem& item, const StampParts& stamp, std::optional<std::size_t> at) {
        // A file still owed holds older bytes than its row: it is read once the settling wrote it.
        if (const auto* blob = std::get_if<BlobFile>(&item.source); blob && read.owes(blob->path)) return;
        auto read_hash = item_hash_read(vault, item);
        // Nothing is written for an unreadable item, so its old stamp stays and a later scan tries
        // it again.
        if (!read_hash) return;
        const std::string& hash = read_hash->hash;
        const bool live = at && !read.rows.deleted(*at);
        // The stamp moved but the content did not, as when a file is rewritten with the same
        // content. The entry is kept with its new stamp, so the next scan stops at the stamp; the
        // item is not counted as changed.
        if (live && read.rows.hash(*at) == hash) {
            writes.emplace_back(read.rows.entry(*at), stamp.text());
            current[*at] = 1;
            return;
        }
        const std::optional<Entry> row = at ? std::optional<Entry>(read.rows.entry(*at)) : std::nullopt;
        // The item is deleted in the ledger, yet its content is one the ledger knew before the
        // deletion: its hash is the row's parent or in its history. That is an old copy, not a new
        // edit, so it is reported as stale and does not bring the item back. Content with an
        // unknown hash goes on and makes a live version.
        if (row && row->deleted && item.kind == "entry" &&
            (row->parent == hash || std::find(row->history.begin(), row->history.end(), hash) != row->history.end())) {
            result.stale.emplace_back(item.kind, item.id);
            return;
        }
        // With a row, the new version follows on from it and from the versions kept beside it;
        // without one, it is the item's first. The false marks it as live, also after a tombstone.
        Entry next = row ? version_next(*row, read.beside_of(item.kind, item.id), hash, false, now_ms, device, read.pending)
                         : version_first(item.kind, item.id, hash, now_ms, device, read.pending);
        if (row && !read.beside_of(item.kind, item.id).empty()) made.emplace_back(item.kind, item.id);
        ++result.count;
        result.changed.emplace_back(item.kind, item.id);
        if (read_hash->head) heads.push_back({item.kind, item.id, hash, std::move(*read_hash->head)});
        // This copies the entry, so it must come before the line that moves it into `fresh`. The
        // row's place in `current` stays 0, which leaves the old entry out of the result.
        writes.emplace_back(next, stamp.text());
        fresh.push_back(std::move(next));
    };
    std::string scratch;
    for (const auto& group : read.items) {
        if (const auto& blobs = group.blobs) {
            for (std::size_t i = 0; i < blobs->size(); ++i) {
                // The stamp's row part points into this buffer, which lasts for one turn of the
                // loop; the stamp is used up within that turn.
                char row_stamp[BlobRows::kRowStampMax];
                StampParts stamp;
                stamp.row = {row_stamp, blobs->row_stamp(i, scratch, row_stamp)};
                stamp.has_file = true;
                stamp.file_len = file_stamp_chars(blobs->path(i), stamp.file);
                std::optional<std::size_t> at;
                if (unchanged(group.kind, blobs->id(i), stamp, at)) continue;
                // The full LocalItem is built only here, so an unchanged file costs a stat and a
                // comparison.
                visit(blobs->item(i, group.kind), stamp, at);
            }
            continue;
        }
        for (const auto& item : group.items) {
            const StampParts stamp = stamp_parts(item);
            std::optional<std::size_t> at;
            if (!unchanged(item.kind, item.id, stamp, at)) visit(item, stamp, at);
        }
    }
    // Only a scan of everything may clear the pending mark, since a narrower one has not visited
    // the items outside its scope. It then commits even with no writes.
    const bool clear_pending = scope.form == ScopeForm::All && read.pending.has_value();
    if (!writes.empty() || clear_pending) ledger_commit(db, writes, heads, clear_pending, made);
    // This moves the entries out of `fresh`, so it comes after the last use of them.
    result.entries = scan_entries(read, current, fresh);
    return result;
}

std::vector<ItemKey> ledger_scan_kinds(db::Db& db, const vault::Vault& vault, const std::string& device,
                                       const std::vector<std::string>& kinds) {
    return ledger_scan(db, vault, device, ScanScope::of_kinds(kinds)).changed;
}

std::vector<ItemKey> ledger_scan_item(db::Db& db, const vault::Vault& vault, const std::string& device,
                                      std::string_view kind, std::string_view id) {
    const auto known = sync_kind_lookup(kind);
    if (!known) return {};
    return ledger_scan(db, vault, device, ScanScope::one_item(std::string(*known), std::string(id))).changed;
}

namespace {

// Settings-derived kinds need the vault to be worked out; the others are read from the database
// alone. An empty list means the item does not exist here.
std::vector<LocalItem> scan_items_of(db::Db& db, const vault::Vault& vault, std::string_view kind, std::string_view id) {
    if (settings_derived_kind(kind)) return sync_kind_rows(vault, db, kind, std::string(id), std::nullopt);
    return local_item_read(db, kind, std::string(id));
}

// The body of the first of `items`, as sync_item_load_body gives it.
std::optional<ItemBody> first_item_body(const vault::Vault& vault, const std::vector<LocalItem>& items,
                                        const KnownDocs* known) {
    if (items.empty()) return std::nullopt;
    auto body = item_body_read(vault, items.front(), known);
    if (!body) return std::nullopt;
    return ItemBody{items.front().times, std::move(*body)};
}

}  // namespace

// Settles one item after a save that may have deleted it. If it still exists it is scanned like
// any other. If it is gone and its row is live, a tombstone follows that row; with no row, or one
// already deleted, nothing happens, so a second call adds no second tombstone.
std::vector<ItemKey> ledger_touch_item(db::Db& db, const vault::Vault& vault, const std::string& device,
                                       std::string_view kind, std::string_view id, std::int64_t now_ms) {
    if (!sync_kind_lookup(kind)) return {};
    if (!scan_items_of(db, vault, kind, id).empty()) return ledger_scan_item(db, vault, device, kind, id);
    const auto row = sync_items_read(db, kind, id);
    if (!row || row->entry.deleted) return {};
    Entry gone;
    {
        // The connection is given back at the end of this block, before ledger_put_made is handed
        // the database.
        auto conn = db.lock();
        gone = ledger_next_of(*conn, row->entry, tombstone_hash(row->entry.hash), true, now_ms, device);
    }
    ledger_put_made(db, {gone});
    return {{std::string(kind), std::string(id)}};
}

// Makes a further version with the same hash and the same deleted flag, so the version moves on
// while the content stays. Unlike ledger_touch_item it also does this for a tombstone, and it does
// not look at the item itself.
std::vector<ItemKey> ledger_remake_item(db::Db& db, const std::string& device, std::string_view kind, std::string_view id,
                                        std::int64_t now_ms) {
    const auto row = sync_items_read(db, kind, id);
    if (!row) return {};
    Entry again;
    {
        auto conn = db.lock();
        again = ledger_next_of(*conn, row->entry, row->entry.hash, row->entry.deleted, now_ms, device);
    }
    ledger_put_made(db, {again});
    return {{std::string(kind), std::string(id)}};
}

std::optional<ItemBody> sync_item_load_body(db::Db& db, const vault::Vault& vault, std::string_view kind,
                                            std::string_view id, const KnownDocs* known) {
    if (!sync_kind_lookup(kind)) return std::nullopt;
    // Settings that are not synced are refused by key before anything is read, so their values do
    // not leave through this loader.
    if (kind == "setting" && !synced_setting_key(id)) return std::nullopt;
    return first_item_body(vault, scan_items_of(db, vault, kind, id), known);
}

// The same answer as sync_item_load_body, read through a connection the caller already holds
// instead of through the Db.
std::optional<ItemBody> sync_item_load_body_on(db::Connection& conn, const vault::Vault& vault, std::string_view kind,
                                               std::string_view id, const KnownDocs* known) {
    if (!sync_kind_lookup(kind)) return std::nullopt;
    if (kind == "setting" && !synced_setting_key(id)) return std::nullopt;
    if (settings_derived_kind(kind))
        return first_item_body(vault, sync_kind_rows_on(vault, conn, kind, std::string(id), std::nullopt), known);
    return first_item_body(vault, local_items_read(conn, kind, std::string(id)), known);
}

// A shortcut for items whose file is their whole body. An empty result covers both an item this
// road does not take and one that failed to read, so it does not show that the item is absent.
std::optional<ItemText> sync_item_load_text(db::Db& db, const vault::Vault& vault, std::string_view kind,
                                            std::string_view id) {
    // A card's body is its document with the row's organisation merged in: only the tree has
    // it, so its row is not read here only to be read again on that road.
    if (kind == "card" || !sync_kind_lookup(kind) || settings_derived_kind(kind)) return std::nullopt;
    const auto items = local_item_read(db, kind, std::string(id));
    if (items.empty()) return std::nullopt;
    const auto* blob = std::get_if<BlobFile>(&items.front().source);
    if (!blob || blob->org) return std::nullopt;
    try {
        std::vector<std::uint8_t> sealed;
        if (core::read_file_errno(blob->path, sealed) != 0) return std::nullopt;
        const auto plain = vault::open_with_vault_key(vault, sealed);
        // The tree's reader keeps the later value of a repeated key; the canonical text then
        // holds that one too. What the strict tokenizer refuses goes the tree's way.
        auto canonical = canonical_json_of_text(core::json_text(plain), core::JsonRepeats::LaterWins);
        if (!canonical) return std::nullopt;
        return ItemText{items.front().times, std::move(*canonical)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Records `body` as the item's current content. The hash comes from the given body, not from the
// device's copy, and the version is live even when the row was a tombstone.
void sync_ledger_restore_rows(db::Db& db, const std::string& device, std::string_view kind, std::string_view id,
                              const nlohmann::json& body, std::int64_t now_ms) {
    const auto hash = sync_item_body_key(kind, body);
    const auto row = sync_items_read(db, kind, id);
    Entry e;
    if (row) {
        auto conn = db.lock();
        e = ledger_next_of(*conn, row->entry, hash, false, now_ms, device);
    } else {
        // No row means a first version; no pending value is passed on here, as a scan would do.
        e = version_first(std::string(kind), std::string(id), hash, now_ms, device, std::nullopt);
    }
    ledger_put_made(db, e, body);
}

}  // namespace ovik::sync
