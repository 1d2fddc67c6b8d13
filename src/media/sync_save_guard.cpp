#include "media/sync_save_guard.hpp"

#include <cstdio>
#include <exception>

#include "core/error.hpp"

namespace ovik::media {

ItemRef item_ref(std::string_view kind, std::string_view id) { return {std::string(kind), std::string(id)}; }

std::optional<std::string> this_device_id() { return std::nullopt; }

SyncSaveGuard::SyncSaveGuard(db::Db& db, const vault::Vault& vault, Form form, std::vector<ItemRef> refs)
    : db_(&db), vault_(&vault), form_(form), refs_(std::move(refs)) {}

SyncSaveGuard::SyncSaveGuard(SyncSaveGuard&& other) noexcept
    : db_(other.db_), vault_(other.vault_), form_(other.form_), refs_(std::move(other.refs_)), armed_(other.armed_) {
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
    // Without a device record sync is off for every vault: nothing to hand to the ledger.
    if (!this_device_id()) return;
}

}  // namespace ovik::media
