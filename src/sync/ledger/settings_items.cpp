/*
 * Turns settings rows and the device roster into local items, and after a row is saved brings the
 * ledger in line with it. Items come from one walk: the row's text, its parsed elements, then an
 * item per element with its body held inline. The reconcile scans the saved row, compares live
 * ledger entries with the elements now present, records deletions, and last patches stale elements
 * out. It does not take `scans()` itself, so its caller must hold it.
 */
#include "sync/ledger/settings_items.hpp"

#include <set>

#include "storage/settings_store.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/lists.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

namespace {

// The body's content hash serves as the stamp, so an unchanged body keeps its stamp from scan to
// scan. It has to be taken before the body is moved into the source.
LocalItem settings_inline_item(std::string_view kind, std::string id, nlohmann::json body) {
    LocalItem item;
    item.kind = kind;
    item.id = std::move(id);
    item.stamp = content_hash(body);
    item.source = InlineBody{std::move(body)};
    return item;
}

std::string list_item_id(std::string_view kind, const ListRow& row, const std::string& element) {
    return kind == "entry" ? std::string(row.key) + ":" + element : element;
}

}  // namespace

std::vector<LocalItem> sync_kind_rows(const vault::Vault& vault, db::Db& db, std::string_view kind,
                                      const std::optional<std::string>& item_filter,
                                      const std::optional<std::string>& key_filter) {
    auto conn = db.lock();
    return sync_kind_rows_on(vault, *conn, kind, item_filter, key_filter);
}

std::vector<LocalItem> sync_kind_rows_on(const vault::Vault& vault, db::Connection& conn, std::string_view kind,
                                         const std::optional<std::string>& item_filter,
                                         const std::optional<std::string>& key_filter) {
    std::vector<LocalItem> items;
    if (!table_exists(conn, "settings")) return items;
    if (kind == "device") {
        for (auto& member : roster_load_on(vault, conn)) {
            if (item_filter && member.device != *item_filter) continue;
            nlohmann::json body(member_json(member));
            items.push_back(settings_inline_item(kind, std::move(member.device), std::move(body)));
        }
        return items;
    }
    std::vector<const ListRow*> rows;
    if (kind == "direct") rows.push_back(&direct_chats_row());
    // The last row of kLists is left out of `entry`. Written as `i + 1 < size()`, the test also
    // holds for an empty list, where `size() - 1` would wrap.
    if (kind == "entry")
        for (std::size_t i = 0; i + 1 < kLists.size(); ++i) rows.push_back(&kLists[i]);
    for (const ListRow* row : rows) {
        if (key_filter && row->key != *key_filter) continue;
        if (kind == "entry" && item_filter) {
            const auto colon = item_filter->find(':');
            // Filter `a:b:c` names row `a` and element `b:c`; one without a colon matches no row.
            // Rows ruled out here are not read.
            if (colon == std::string::npos || std::string_view(*item_filter).substr(0, colon) != row->key) continue;
        }
        const auto text = storage::settings_read_on(conn, vault, row->key);
        if (!text) continue;
        auto values = setting_row_value(*row, *text);
        if (!values) continue;
        for (auto& [element, body] : *values) {
            auto id = list_item_id(kind, *row, element);
            if (item_filter && id != *item_filter) continue;
            items.push_back(settings_inline_item(kind, std::move(id), std::move(body)));
        }
    }
    return items;
}

std::vector<ItemKey> settings_items_reconcile(db::Db& db, const vault::Vault& vault, const std::string& device,
                                              const std::string& key, std::int64_t now_ms) {
    if (synced_setting_key(key)) return ledger_scan_item(db, vault, device, "setting", key);
    const ListRow* row = list_row_of_key(key);
    if (!row) return {};
    const std::string kind = row == &direct_chats_row() ? "direct" : "entry";

    const auto scan = ledger_scan(db, vault, device, ScanScope::row(kind, key), now_ms);
    std::vector<ItemKey> result = scan.changed;
    const auto text = storage::settings_read(db, vault, key);
    // An absent or unreadable row must stop here: with nothing in `present`, every live entry of
    // the row would look removed and get a deletion. A row that reads as an empty list does go on,
    // and then those deletions are meant.
    if (!text) return result;
    const auto values = setting_row_value(*row, *text);
    if (!values) return result;
    std::set<std::string, std::less<>> present;
    for (const auto& [element, body] : *values) present.insert(list_item_id(kind, *row, element));

    std::vector<Entry> deletions;
    for (const auto& live : ledger_live_entries(db, kind)) {
        // The live entries of `entry` span several rows, so those located in another row are
        // passed over.
        const auto place = list_entry_locate(kind, live.id);
        if (!place || place->row != row || present.contains(live.id)) continue;
        auto conn = db.lock();
        deletions.push_back(ledger_next_of(*conn, live, tombstone_hash(live.hash), true, now_ms, device));
    }
    if (!deletions.empty()) {
        ledger_put_made(db, deletions);
        for (const auto& d : deletions) result.emplace_back(d.kind, d.id);
    }
    std::vector<ListPatch> patches;
    // An element patched to nullopt is taken out of the row. These ids are not added to `result`.
    for (const auto& [stale_kind, stale_id] : scan.stale)
        if (auto place = list_entry_locate(stale_kind, stale_id)) patches.emplace_back(place->element, std::nullopt);
    if (!patches.empty()) list_row_patch(vault, db, *row, patches);
    return result;
}

}  // namespace ovik::sync
