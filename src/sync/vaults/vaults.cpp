#include "sync/vaults/vaults.hpp"

#include "db/connection.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults_startup.hpp"
#include "sync/ledger/lists.hpp"
#include "sync/ledger/local_items.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

void main_vault_check(db::Db& db) {
    bool main = false;
    try {
        auto conn = db.lock();
        main = conn->table_exists("settings");
    } catch (const std::exception&) {
        // Not readable counts as not the main vault.
    }
    if (!main) throw Error("Open your main vault to choose which vaults sync.");
}

// The vault's uuid, made and stored in its own database when it has none; the folder's
// connection is closed again at once.
std::string folder_vault_uuid(vault::Vault& vault, vault::VaultRegistry& registry, const library::VaultEntry& entry) {
    auto conn = library::vault_open_folder(entry.root, library::home_db_path(registry), vault);
    auto uuid = sync_vault_uuid(*conn);
    if (!uuid) throw Error("That folder holds a main vault.");
    return *uuid;
}

}  // namespace

nlohmann::ordered_json sync_vaults_read(vault::Vault& vault, db::Db& db) {
    main_vault_check(db);
    const auto entries = library::vault_list_entries(vault, db);
    const auto synced = synced_vaults_load(vault, db);
    auto out_synced = nlohmann::ordered_json::array();
    for (const auto& [uuid, name] : synced) {
        json here = nullptr;
        for (const auto& e : entries)
            if (e.sync_uuid == uuid) {
                here = e.id;
                break;
            }
        out_synced.push_back({{"vault_uuid", uuid}, {"name", name}, {"here", here}});
    }
    auto local = nlohmann::ordered_json::array();
    for (const auto& e : entries) local.push_back({e.id, e.name, e.sync_uuid ? json(*e.sync_uuid) : json(nullptr)});
    return {{"synced", out_synced}, {"local", local}};
}

nlohmann::ordered_json sync_vault_switch(const ApplyCtx& ctx, vault::VaultRegistry& registry, LiveChannels& live,
                                         const std::string& id, bool on, const std::function<void()>& before_write) {
    main_vault_check(ctx.db);
    const auto entries = library::vault_list_entries(ctx.vault, ctx.db);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (it == entries.end()) throw Error("That vault is gone.");
    const std::string uuid = it->sync_uuid ? *it->sync_uuid : folder_vault_uuid(ctx.vault, registry, *it);
    Changed changed;
    {
        // Another device's entry of the same setting is written under this lock: held from the
        // read to the recording, it lands before or after the switch, never inside it, where
        // the write would drop it and the recording make that a deletion for every device.
        auto hold = ctx.lock.exclusive();
        std::vector<ListPatch> patch{{uuid, std::nullopt}};
        if (on) patch[0].second = json{{"vault_uuid", uuid}, {"name", it->name}};
        list_row_patch(ctx.vault, ctx.db, *list_row_of_key("sync_vaults"), patch, before_write);
        vault_sync_uuid_set(registry, ctx.vault, ctx.db, id, on ? std::optional(uuid) : std::nullopt);
        changed = settings_reconcile(ctx, ctx.device, "sync_vaults");
    }
    // The linked devices hear of it now, not at the next notes round.
    live.send(ctx.db, changed);
    return sync_vaults_read(ctx.vault, ctx.db);
}

nlohmann::ordered_json sync_vault_place(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry,
                                        const std::string& vault_uuid, const std::string& id) {
    main_vault_check(db);
    const auto synced = synced_vaults_load(vault, db);
    if (std::none_of(synced.begin(), synced.end(), [&](const auto& s) { return s.first == vault_uuid; }))
        throw Error("That vault does not sync any more.");
    const auto entries = library::vault_list_entries(vault, db);
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.sync_uuid == vault_uuid; }))
        throw Error("That vault is on this device already.");
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (it == entries.end()) throw Error("That vault is gone.");
    if (it->sync_uuid) throw Error("That vault already syncs as another one.");
    {
        auto conn = library::vault_open_folder(it->root, library::home_db_path(registry), vault);
        conn->prepare("INSERT OR REPLACE INTO main.sync_state (key, value) VALUES ('vault_uuid', ?1)").bind_all(vault_uuid).run();
    }
    vault_sync_uuid_set(registry, vault, db, id, vault_uuid);
    return sync_vaults_read(vault, db);
}

}  // namespace ovik::sync
