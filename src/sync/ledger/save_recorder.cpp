/*
 * Writes what a finished save changed into the sync ledger and tells the observers of it. begin
 * hands out a shared hold of the open vault's lock; record takes that lock exclusively, lets
 * save_record pick the scan that fits the form of the save, and passes the changed items to
 * notify. Both find the lock by the folder the data root names at that moment.
 */
#include "sync/ledger/save_recorder.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/ledger/settings_items.hpp"

namespace ovik::sync {

namespace {

// Owns the shared hold, so the lock stays held for as long as this object lives.
class LedgerSaveHold : public media::SyncSaveHold {
public:
    explicit LedgerSaveHold(VaultSyncLock::Hold hold) : hold_(std::move(hold)) {}
    bool inert() const override { return hold_.inert(); }

private:
    VaultSyncLock::Hold hold_;
};

}  // namespace

LedgerRecorder::LedgerRecorder(VaultSyncLocks& locks, DeviceFiles& files, const db::DataRoot& root,
                               std::function<std::filesystem::path()> app_data)
    : locks_(locks), files_(files), root_(root), app_data_(std::move(app_data)) {}

std::string LedgerRecorder::vault_folder() const { return root_.peek().value_or(std::string()); }

std::optional<std::string> LedgerRecorder::device_id() {
    const auto folder = root_.peek();
    if (!folder) return std::nullopt;
    return device_slot_id(files_, app_data_(), *folder);
}

std::unique_ptr<media::SyncSaveHold> LedgerRecorder::begin(db::Db&) {
    return std::make_unique<LedgerSaveHold>(locks_.of(vault_folder()).shared());
}

void LedgerRecorder::add_observer(Observer observer) {
    std::lock_guard lock(observers_mutex_);
    observers_.push_back(std::move(observer));
}

void LedgerRecorder::record(db::Db& db, const vault::Vault& vault, const std::string& device,
                            media::SyncSaveForm form, const std::vector<media::ItemRef>& refs) {
    if (!sync_is_on_for_vault(vault, db)) return;
    std::vector<ItemKey> changed;
    {
        // The block drops the scans mutex and the exclusive hold before notify, so observers do
        // not run under the locks taken here.
        auto& lock = locks_.of(vault_folder());
        auto hold = lock.exclusive();
        std::lock_guard scans(lock.scans());
        changed = save_record(db, vault, device, form, refs);
    }
    notify(db, changed);
}

void LedgerRecorder::notify(db::Db& db, const std::vector<ItemKey>& changed) {
    if (changed.empty()) return;
    // Observers are called from a copy with the mutex free: one may itself call add_observer
    // without deadlock, and one added meanwhile first hears of the next round.
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observers_mutex_);
        observers = observers_;
    }
    for (const auto& observer : observers) {
        try {
            observer(db, changed);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[sync] could not hand a save on: %s\n", error_text(e).c_str());
        }
    }
}

std::vector<ItemKey> save_record(db::Db& db, const vault::Vault& vault, const std::string& device,
                                 media::SyncSaveForm form, const std::vector<media::ItemRef>& refs) {
    std::vector<ItemKey> changed;
    auto add = [&](std::vector<ItemKey> more) {
        for (auto& k : more) changed.push_back(std::move(k));
    };
    switch (form) {
        case media::SyncSaveForm::Kinds: {
            std::vector<std::string> kinds;
            for (const auto& r : refs) kinds.push_back(r.kind);
            // One scan covers all the kinds together, while the other forms go ref by ref.
            add(ledger_scan_kinds(db, vault, device, kinds));
            break;
        }
        case media::SyncSaveForm::Settings:
            // Only the ref's id is used in this form; its kind is not looked at.
            for (const auto& r : refs) add(settings_items_reconcile(db, vault, device, r.id));
            break;
        case media::SyncSaveForm::Items:
            for (const auto& r : refs) add(ledger_scan_item(db, vault, device, r.kind, r.id));
            break;
        case media::SyncSaveForm::Delete:
            // A ref whose item still exists is scanned, not marked deleted; ledger_touch_item
            // makes that choice.
            for (const auto& r : refs) add(ledger_touch_item(db, vault, device, r.kind, r.id));
            break;
    }
    return changed;
}

}  // namespace ovik::sync
