#pragma once
// The one road from a save to sync (db/db.hpp says why it is a guard). The guard every command
// that changes a syncable item (a folder, a filing row, a card, its art) opens before it locks
// Db: when the command ends, on success and failure alike and after the lock is given back, it
// hands what may have changed to the sync ledger. It records nothing unless this install has a
// sync device record and sync is on for the open vault (the SyncRecorder on Db decides); without
// a recorder it records nothing.
#include <memory>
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

enum class SyncSaveForm {
    Kinds,   // compare every local item of the listed kinds with the ledger
    Items,   // rescan the listed items
    Delete,  // rescan the listed items; those gone and live in the ledger are recorded deleted
    Settings,  // reconcile the listed settings keys (each ref's `id`; its `kind` is empty)
};

// What a save holds from its guard's begin to its finish: the vault's sync lock, shared, so
// another device's changes are not applied between the save's write and its recording.
class SyncSaveHold {
public:
    virtual ~SyncSaveHold() = default;
    // The save is an apply's own write (the apply records it): the guard records nothing.
    virtual bool inert() const = 0;
};

// The sync ledger's side of the guard, installed on Db by the sync folder at start-up. Without
// one (as until the ledger exists) there is no device record and nothing is recorded.
class SyncRecorder : public db::SaveHook {
public:
    // This install's sync device id for the main vault, or none.
    virtual std::optional<std::string> device_id() = 0;
    // Called when a guard is built, before the save takes any other lock and before the guard
    // asks for the device id (once per save); none when there is nothing to hold.
    virtual std::unique_ptr<SyncSaveHold> begin(db::Db&) { return nullptr; }
    // Records the guard's payload as `device` (the id the guard was given at its start) when
    // sync is on for the open vault; called after the command gave the Db lock back. May
    // throw: the guard logs it.
    virtual void record(db::Db& db, const vault::Vault& vault, const std::string& device, SyncSaveForm form,
                        const std::vector<ItemRef>& refs) = 0;
};

// This install's sync device id for the main vault; none without a sync device record.
std::optional<std::string> this_device_id(db::Db& db);

class SyncSaveGuard {
public:
    using Form = SyncSaveForm;
    static SyncSaveGuard kinds(db::Db& db, const vault::Vault& vault, std::vector<std::string> kinds);
    static SyncSaveGuard items(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items);
    static SyncSaveGuard deleted(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items);
    static SyncSaveGuard settings(db::Db& db, const vault::Vault& vault, std::vector<std::string> keys);

    SyncSaveGuard(SyncSaveGuard&& other) noexcept;
    SyncSaveGuard(const SyncSaveGuard&) = delete;
    SyncSaveGuard& operator=(const SyncSaveGuard&) = delete;
    SyncSaveGuard& operator=(SyncSaveGuard&&) = delete;
    // Records; a failure is logged as "[sync] could not record a save: {error}" and never thrown.
    ~SyncSaveGuard();

    // One more item for the Items and Delete forms, once the save knows it (a save that learns
    // its id from the document it writes).
    void add(ItemRef ref) { refs_.push_back(std::move(ref)); }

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
    std::unique_ptr<SyncSaveHold> hold_;
    // This install's device id as the guard found it at its start; none records nothing.
    std::optional<std::string> device_;
};

}  // namespace ovik::media
