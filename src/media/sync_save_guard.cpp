#include "media/sync_save_guard.hpp"

#include <cstdio>
#include <exception>

#include "core/error.hpp"

namespace ovik::media {

ItemRef item_ref(std::string_view kind, std::string_view id) { return {std::string(kind), std::string(id)}; }

namespace {

std::shared_ptr<SyncRecorder> recorder_of(db::Db& db) { return std::dynamic_pointer_cast<SyncRecorder>(db.save_hook()); }

}  // namespace

std::optional<std::string> this_device_id(db::Db& db) {
    auto recorder = recorder_of(db);
    return recorder ? recorder->device_id() : std::nullopt;
}

SyncSaveGuard::SyncSaveGuard(db::Db& db, const vault::Vault& vault, Form form, std::vector<ItemRef> refs)
    : db_(&db), vault_(&vault), form_(form), refs_(std::move(refs)) {
    auto recorder = recorder_of(db);
    if (!recorder) return;
    // Held until the guard finishes; a failure to take it leaves the save unguarded, never
    // undone (the recording then logs as usual). The hold comes before the device id is read,
    // so sync turned on after this read waits for the save before its first scan.
    try {
        hold_ = recorder->begin(db);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] could not record a save: %s\n", error_text(e).c_str());
    }
    if (hold_ && hold_->inert()) return;
    try {
        device_ = recorder->device_id();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] could not record a save: %s\n", error_text(e).c_str());
    }
}

SyncSaveGuard::SyncSaveGuard(SyncSaveGuard&& other) noexcept
    : db_(other.db_),
      vault_(other.vault_),
      form_(other.form_),
      refs_(std::move(other.refs_)),
      armed_(other.armed_),
      hold_(std::move(other.hold_)),
      device_(std::move(other.device_)) {
    other.armed_ = false;
}

SyncSaveGuard SyncSaveGuard::kinds(db::Db& db, const vault::Vault& vault, std::vector<std::string> kinds) {
    std::vector<ItemRef> refs;
    for (auto& k : kinds) refs.push_back({std::move(k), {}});
    return SyncSaveGuard(db, vault, Form::Kinds, std::move(refs));
}

SyncSaveGuard SyncSaveGuard::items(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items) {
    return SyncSaveGuard(db, vault, Form::Items, std::move(items));
}

SyncSaveGuard SyncSaveGuard::deleted(db::Db& db, const vault::Vault& vault, std::vector<ItemRef> items) {
    return SyncSaveGuard(db, vault, Form::Delete, std::move(items));
}

SyncSaveGuard SyncSaveGuard::settings(db::Db& db, const vault::Vault& vault, std::vector<std::string> keys) {
    std::vector<ItemRef> refs;
    for (auto& k : keys) refs.push_back({{}, std::move(k)});
    return SyncSaveGuard(db, vault, Form::Settings, std::move(refs));
}

SyncSaveGuard::~SyncSaveGuard() {
    if (!armed_) return;
    try {
        record();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] could not record a save: %s\n", error_text(e).c_str());
    } catch (...) {
        std::fprintf(stderr, "[sync] could not record a save: unknown error\n");
    }
}

void SyncSaveGuard::record() {
    // The save is over: its hold goes before the recording takes the lock exclusively.
    const bool inert = hold_ && hold_->inert();
    hold_.reset();
    if (inert) return;
    // Without a device record sync is off for every vault: nothing to hand to the ledger.
    if (!device_) return;
    auto recorder = recorder_of(*db_);
    if (!recorder) return;
    recorder->record(*db_, *vault_, *device_, form_, refs_);
}

}  // namespace ovik::media
