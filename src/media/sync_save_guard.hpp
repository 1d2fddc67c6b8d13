#pragma once
// The guard every command that changes a syncable item (a folder, a filing row, a card, its art)
// opens before it locks Db: when the command ends, on success and failure alike and after the
// lock is given back, it hands what may have changed to the sync ledger. It records nothing
// unless this install has a sync device record and sync is on for the open vault; until the
// ledger is built there is no device record, so it records nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

// (sync kind, item id): "folder", "folder_item" ("{kind}:{item id}"), "card", "art".
struct ItemRef {
    std::string kind;
    std::string id;
    bool operator==(const ItemRef&) const = default;
};
ItemRef item_ref(std::string_view kind, std::string_view id);

// This install's sync device id for the main vault; none without a sync device record.
std::optional<std::string> this_device_id();

class SyncSaveGuard {
public:
    enum class Form {
        Kinds,   // compare every local item of the listed kinds with the ledger
        Items,   // rescan the listed items
        Delete,  // rescan the listed items; those gone and live in the ledger are recorded deleted
    };
    static SyncSaveGuard kinds(db::Db& db, const vault::Vault& vault, std::vector<std::string> kinds);
    static SyncSaveGuard items(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items);
    static SyncSaveGuard deleted(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items);

    SyncSaveGuard(SyncSaveGuard&& other) noexcept;
    SyncSaveGuard(const SyncSaveGuard&) = delete;
    SyncSaveGuard& operator=(const SyncSaveGuard&) = delete;
    SyncSaveGuard& operator=(SyncSaveGuard&&) = delete;
    // Records; a failure is logged as "[sync] could not record a save: {error}" and never thrown.
    ~SyncSaveGuard();

    Form form() const { return form_; }
    const std::vector<ItemRef>& refs() const { return refs_; }

private:
    SyncSaveGuard(db::Db& db, const vault::Vault& vault, Form form, std::vector<ItemRef> refs);
    void record();

    db::Db* db_;
    const vault::Vault* vault_;
    Form form_;
    // For the kind-list form, each entry's `kind` is a sync kind and its `id` is empty.
    std::vector<ItemRef> refs_;
    bool armed_ = true;
};

}  // namespace ovik::media
