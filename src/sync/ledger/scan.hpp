#pragma once
// The ledger scan: how a vault notices its own changes. Each local item's ledger stamp (its row
// stamp, plus the file's size and time for file-backed items) is compared with the one the
// ledger row keeps; only items whose stamp moved are read, opened and hashed, and only those
// whose content hash differs become new versions. Two holds of the Db lock: one to read, one
// to commit; none while files are read.
//
// Scans of one vault run one at a time: callers hold the vault's VaultSyncLock::scans().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/local_items.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

using ItemKey = std::pair<std::string, std::string>;  // (kind, id)

// The current entry of every readable visited item, in (kind, id) order, read as a map from
// (kind, id) to entry; a key is a view of its entry's own kind and id.
class ScanEntries {
public:
    using Key = std::pair<std::string_view, std::string_view>;
    struct Element {
        Key first;
        const Entry& second;
    };
    class Iterator {
    public:
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        explicit Iterator(std::vector<Entry>::const_iterator at) : at_(at) {}
        Element operator*() const { return {{at_->kind, at_->id}, *at_}; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const Iterator&) const = default;

    private:
        std::vector<Entry>::const_iterator at_;
    };

    ScanEntries() = default;
    // From entries in any order; of two with the same key the earlier is kept.
    explicit ScanEntries(std::vector<Entry> entries);

    Iterator begin() const { return Iterator(sorted_.begin()); }
    Iterator end() const { return Iterator(sorted_.end()); }
    std::size_t size() const { return sorted_.size(); }
    bool empty() const { return sorted_.empty(); }
    bool contains(Key key) const { return find(key) != nullptr; }
    const Entry* find(Key key) const;
    // std::out_of_range when no entry has that key.
    const Entry& at(Key key) const;
    // The entries in key order, moved out.
    std::vector<Entry> take() { return std::move(sorted_); }

private:
    std::vector<Entry> sorted_;
};

struct ScanResult {
    std::vector<ItemKey> changed;  // items that got a new version, in visiting order
    std::vector<ItemKey> stale;    // list entries deleted elsewhere that came back in an old form
    ScanEntries entries;           // the current entry of every readable visited item
    std::size_t count = 0;
};

// Now in whole seconds, as milliseconds (0 before 1970): the `at` of every version a scan makes.
std::int64_t scan_time_now();

// "{size}:{mtime in ns}" of the file, or "missing" when its metadata cannot be read.
std::string file_stamp(const std::string& path);
// The ledger stamp of a local item: the row stamp, and for files ":" and their file stamp.
std::string ledger_stamp(const LocalItem& item);

// Documents by file path, each known to be what its file holds (just sealed into it).
using KnownDocs = std::unordered_map<std::string, nlohmann::json>;

// The body as sync carries it; none on any failure (missing file, locked vault, damage). A file
// named in `known` is not read: its document is taken from there.
std::optional<nlohmann::json> item_body_read(const vault::Vault& vault, const LocalItem& item,
                                             const KnownDocs* known = nullptr);

// The hash the ledger records for an item's body (sync_item_body_key), and for a chat-like
// item its body without `messages` (its merge base); none as item_body_read.
struct ItemHash {
    std::string hash;
    std::optional<nlohmann::json> head;
};
std::optional<ItemHash> item_hash_read(const vault::Vault& vault, const LocalItem& item);

ScanResult ledger_scan(db::Db& db, const vault::Vault& vault, const std::string& device, const ScanScope& scope,
                       std::int64_t now_ms = scan_time_now());
std::vector<ItemKey> ledger_scan_kinds(db::Db& db, const vault::Vault& vault, const std::string& device,
                                       const std::vector<std::string>& kinds);
// A name that is no sync kind gives an empty list without reading anything.
std::vector<ItemKey> ledger_scan_item(db::Db& db, const vault::Vault& vault, const std::string& device,
                                      std::string_view kind, std::string_view id);
// A change when the item exists here, else a deletion of its live ledger row.
std::vector<ItemKey> ledger_touch_item(db::Db& db, const vault::Vault& vault, const std::string& device,
                                       std::string_view kind, std::string_view id,
                                       std::int64_t now_ms = scan_time_now());
// A version made here of the row's content (or its deletion) after all that stands; nothing
// when the item has no row.
std::vector<ItemKey> ledger_remake_item(db::Db& db, const std::string& device, std::string_view kind, std::string_view id,
                                        std::int64_t now_ms = scan_time_now());

struct ItemBody {
    std::optional<std::pair<std::int64_t, std::int64_t>> times;  // cards: (created, updated)
    nlohmann::json body;
};
// One item's current body here, found by (kind, id); none when it is not here or not readable.
std::optional<ItemBody> sync_item_load_body(db::Db& db, const vault::Vault& vault, std::string_view kind,
                                            std::string_view id, const KnownDocs* known = nullptr);
// The same on a connection the caller holds (inside its transaction, it sees that transaction's
// rows).
std::optional<ItemBody> sync_item_load_body_on(db::Connection& conn, const vault::Vault& vault, std::string_view kind,
                                               std::string_view id, const KnownDocs* known = nullptr);

struct ItemText {
    std::optional<std::pair<std::int64_t, std::int64_t>> times;
    std::string canonical;  // the canonical text of the body sync_item_load_body would give
};
// The same body as its canonical text, read from the stored document in one pass without
// building the tree, for the items whose body is their sealed document as it stands (chats,
// sessions, stories, lorebooks); none for any other item, or when it is not here or its text
// is not one the tree's reader takes as it is, where sync_item_load_body is the road.
std::optional<ItemText> sync_item_load_text(db::Db& db, const vault::Vault& vault, std::string_view kind,
                                            std::string_view id);

// An item put back from the sync trash: its body recorded as the item's next local version,
// with no stamp so the next scan reads it once.
void sync_ledger_restore_rows(db::Db& db, const std::string& device, std::string_view kind, std::string_view id,
                              const nlohmann::json& body, std::int64_t now_ms = scan_time_now());

}  // namespace ovik::sync
