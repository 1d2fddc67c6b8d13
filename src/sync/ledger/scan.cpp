#include "sync/ledger/scan.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_org.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/settings_items.hpp"
#include "vault/crypto.hpp"

namespace ovik::sync {

std::int64_t scan_time_now() { return static_cast<std::int64_t>(core::now_secs()) * 1000; }

std::string file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    const std::int64_t ns = st.st_mtim.tv_sec < 0 ? 0
                                                  : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                                        st.st_mtim.tv_nsec;
    return std::to_string(st.st_size) + ":" + std::to_string(ns);
}

std::string ledger_stamp(const LocalItem& item) {
    if (const auto* blob = std::get_if<BlobFile>(&item.source)) return item.stamp + ":" + file_stamp(blob->path);
    if (const auto* art = std::get_if<ArtSource>(&item.source))
        return item.stamp + ":" + file_stamp(picture_path(art->images_folder, item.id));
    return item.stamp;
}

std::optional<nlohmann::json> item_body_read(const vault::Vault& vault, const LocalItem& item) {
    try {
        if (const auto* inl = std::get_if<InlineBody>(&item.source)) return inl->body;
        if (const auto* blob = std::get_if<BlobFile>(&item.source)) {
            auto doc = storage::blob_json_load(vault, blob->path);
            if (!doc) return std::nullopt;
            if (blob->org) storage::card_org_merge(*doc, blob->org->folder_id, blob->org->favorite, blob->org->tags,
                                                   blob->org->notes);
            return doc;
        }
        if (const auto* sealed = std::get_if<SealedText>(&item.source)) {
            const auto raw = core::base64_decode(sealed->text);
            if (!raw) return std::nullopt;
            const auto plain = vault::open_with_vault_key(vault, *raw);
            std::string text(plain.begin(), plain.end());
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

ScanResult ledger_scan(db::Db& db, const vault::Vault& vault, const std::string& device, const ScanScope& scope,
                       std::int64_t now_ms) {
    const auto kinds = scope.kind_list();
    auto read = ledger_read_scope(db, scope, kinds);
    for (const auto& kind : kinds) {
        if (!settings_derived_kind(kind)) continue;
        std::optional<std::string> item_filter, key_filter;
        if (scope.form == ScopeForm::OneItem) item_filter = scope.id;
        if (scope.form == ScopeForm::Row) key_filter = scope.key;
        for (auto& item : sync_kind_rows(vault, db, kind, item_filter, key_filter)) read.items.push_back(std::move(item));
    }

    ScanResult result;
    std::vector<std::pair<Entry, std::optional<std::string>>> writes;
    std::vector<HeadRecord> heads;
    for (const auto& item : read.items) {
        ItemKey key{item.kind, item.id};
        const auto stamp = ledger_stamp(item);
        auto row_it = read.ledger.find(ledger_key(item.kind, item.id));
        LedgerRow* row = row_it == read.ledger.end() ? nullptr : &row_it->second;
        if (row && row->stamp == stamp && !row->entry.deleted) {
            // Each local item is visited once: its read row can move into the result.
            result.entries.emplace_hint(result.entries.end(), std::move(key), std::move(row->entry));
            continue;
        }
        auto body = item_body_read(vault, item);
        if (!body) continue;
        const auto hash = sync_item_body_key(item.kind, *body);
        if (row && !row->entry.deleted && row->entry.hash == hash) {
            writes.emplace_back(row->entry, stamp);
            result.entries.emplace(std::move(key), row->entry);
            continue;
        }
        if (row && row->entry.deleted && item.kind == "entry" &&
            (row->entry.parent == hash ||
             std::find(row->entry.history.begin(), row->entry.history.end(), hash) != row->entry.history.end())) {
            result.stale.push_back(std::move(key));
            continue;
        }
        Entry next = row ? entry_next(row->entry, hash, false, now_ms, device, read.pending)
                         : entry_first(item.kind, item.id, hash, now_ms, device, read.pending);
        ++result.count;
        result.changed.push_back(key);
        if (chat_like_kind(item.kind)) heads.push_back({item.kind, item.id, hash, without_messages(*body)});
        writes.emplace_back(next, stamp);
        result.entries.emplace(std::move(key), std::move(next));
    }
    const bool clear_pending = scope.form == ScopeForm::All && read.pending.has_value();
    if (!writes.empty() || clear_pending) ledger_commit(db, writes, heads, clear_pending);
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

std::vector<LocalItem> scan_items_of(db::Db& db, const vault::Vault& vault, std::string_view kind, std::string_view id) {
    if (settings_derived_kind(kind)) return sync_kind_rows(vault, db, kind, std::string(id), std::nullopt);
    return local_item_read(db, kind, std::string(id));
}

}  // namespace

std::vector<ItemKey> ledger_touch_item(db::Db& db, const vault::Vault& vault, const std::string& device,
                                       std::string_view kind, std::string_view id, std::int64_t now_ms) {
    if (!sync_kind_lookup(kind)) return {};
    if (!scan_items_of(db, vault, kind, id).empty()) return ledger_scan_item(db, vault, device, kind, id);
    const auto row = sync_items_read(db, kind, id);
    if (!row || row->entry.deleted) return {};
    ledger_put_entry(db, entry_tombstone(row->entry, device, now_ms));
    return {{std::string(kind), std::string(id)}};
}

std::optional<ItemBody> sync_item_load_body(db::Db& db, const vault::Vault& vault, std::string_view kind,
                                            std::string_view id) {
    if (!sync_kind_lookup(kind)) return std::nullopt;
    if (kind == "setting" && !synced_setting_key(id)) return std::nullopt;
    const auto items = scan_items_of(db, vault, kind, id);
    if (items.empty()) return std::nullopt;
    auto body = item_body_read(vault, items.front());
    if (!body) return std::nullopt;
    return ItemBody{items.front().times, std::move(*body)};
}

void sync_ledger_restore_rows(db::Db& db, const std::string& device, std::string_view kind, std::string_view id,
                              const nlohmann::json& body, std::int64_t now_ms) {
    const auto hash = sync_item_body_key(kind, body);
    const auto row = sync_items_read(db, kind, id);
    const Entry e = row ? entry_next(row->entry, hash, false, now_ms, device, std::nullopt)
                        : entry_first(std::string(kind), std::string(id), hash, now_ms, device, std::nullopt);
    ledger_write_entries(db, e, body);
}

}  // namespace ovik::sync
