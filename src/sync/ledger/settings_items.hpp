#pragma once
// The settings-derived items (kinds `entry`, `direct`, `device`) and the reconcile of a list
// row after the page saved it: new and changed elements become versions, removed elements
// deletions, and elements deleted elsewhere that came back in an old form are taken out again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sync/ledger/local_items.hpp"
#include "sync/ledger/scan.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The local items of `entry`, `direct` or `device` (any other kind: none; an extra vault,
// which has no settings table: none). `item_filter` keeps one item id, `key_filter` one row.
std::vector<LocalItem> sync_kind_rows(const vault::Vault& vault, db::Db& db, std::string_view kind,
                                      const std::optional<std::string>& item_filter,
                                      const std::optional<std::string>& key_filter);
// The same on a connection the caller holds.
std::vector<LocalItem> sync_kind_rows_on(const vault::Vault& vault, db::Connection& conn, std::string_view kind,
                                         const std::optional<std::string>& item_filter,
                                         const std::optional<std::string>& key_filter);

// After the settings row `key` was saved: the (kind, id) of every item that got a new version
// or a deletion. A key that is neither a synced setting nor a list row gives none.
std::vector<ItemKey> settings_items_reconcile(db::Db& db, const vault::Vault& vault, const std::string& device,
                                              const std::string& key, std::int64_t now_ms = scan_time_now());

}  // namespace ovik::sync
