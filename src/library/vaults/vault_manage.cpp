/*
 * Serves the requests to list, rename, remove and add vaults against the stored vault list. Each
 * change takes the list lock, reads the list afresh, edits it in memory and writes it back, so a
 * throw before the write leaves the stored list as it was. Folders are compared through one
 * resolved key, so two spellings of a path count as one vault.
 */
#include "library/vaults/vault_manage.hpp"

#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json_optional.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults_startup.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

using OJson = nlohmann::ordered_json;

OJson entry_json(const VaultEntry& e) {
    OJson out;
    out["id"] = e.id;
    out["name"] = e.name;
    out["root"] = e.root;
    out["created_at"] = e.created_at;
    if (e.sync_uuid) out["sync_uuid"] = *e.sync_uuid;
    return out;
}

// The folder as the system resolves it, without a trailing separator.
std::string folder_key(const std::string& folder) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and normalises the rest, so a
    // folder not created yet still gets a key.
    fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    // The fallback works on the text alone: "." and ".." are folded, but symbolic links are not
    // followed.
    if (ec) p = fs::absolute(folder).lexically_normal();
    std::string key = p.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// A root of just "/" is stripped to nothing, and vault_add then refuses it like a blank one.
std::string trimmed_folder(std::string_view root) {
    std::string_view t = core::trim_unicode_space(root);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    return std::string(t);
}

}  // namespace

bool same_folder(const std::string& a, const std::string& b) { return folder_key(a) == folder_key(b); }

// The added separator makes the match end at a folder boundary: "/data/vault2" does not lie inside
// "/data/vault". The root gets none, because "//" would match no key.
bool folder_inside(const std::string& inner, const std::string& outer) {
    const std::string o = folder_key(outer);
    return folder_key(inner).starts_with(o == "/" ? o : o + "/");
}

OJson vaults_list(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry) {
    const VaultList list = vault_list_read(vault, db);
    OJson out;
    // fell_back is read and cleared within one registry update, so that a single listing reports
    // it.
    registry.update([&](vault::VaultRegistryState& s) {
        out["open"] = s.open ? OJson(s.open->id) : OJson(nullptr);
        out["home_name"] = core::text_or_null(list.home_name);
        out["home_root"] = s.home_root.value_or("");
        out["list"] = OJson::array();
        for (const auto& e : list.list) {
            OJson row;
            row["id"] = e.id;
            row["name"] = e.name;
            row["root"] = e.root;
            // Missing means that the database file cannot be found at this moment; the entry stays
            // in the list.
            row["missing"] = !core::path_exists(vault_db_path(e.root));
            out["list"].push_back(std::move(row));
        }
        out["fell_back"] = core::text_or_null(s.fell_back);
        s.fell_back.reset();
    });
    return out;
}

void vault_rename(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::optional<std::string> id,
                  std::string name) {
    const std::string wanted = vault_name_rule(name);
    auto serial = vault_list_lock(registry);
    VaultList list = vault_list_read(vault, db);
    if (!id || id->empty()) {
        list.home_name = wanted;
    } else {
        auto it = std::find_if(list.list.begin(), list.list.end(), [&](const auto& e) { return e.id == *id; });
        if (it == list.list.end()) throw Error("That vault is gone.");
        it->name = wanted;
    }
    vault_list_write(vault, db, list);
}

std::string vault_remove(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::string id) {
    const auto open = registry.get().open;
    if (open && open->id == id) throw Error("Switch to another vault before removing this one.");
    auto serial = vault_list_lock(registry);
    VaultList list = vault_list_read(vault, db);
    auto it = std::find_if(list.list.begin(), list.list.end(), [&](const auto& e) { return e.id == id; });
    if (it == list.list.end()) throw Error("That vault is gone.");
    // Copied out first, since the erase below ends the entry's life.
    std::string root = it->root;
    list.list.erase(it);
    // Otherwise `active` would go on naming an id that the list no longer holds.
    if (list.active == id) list.active.reset();
    vault_list_write(vault, db, list);
    return root;
}

OJson vault_add(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::string name, std::string root) {
    const std::string wanted = vault_name_rule(name);
    const std::string folder = trimmed_folder(root);
    if (folder.empty()) throw Error("Choose a folder for the vault.");
    const auto home = registry.get().home_root;
    if (!home) throw Error("the vault is not open");

    auto serial = vault_list_lock(registry);
    VaultList list = vault_list_read(vault, db);
    // The main vault has no entry in the list, so its folder is compared separately.
    bool known = same_folder(folder, *home);
    for (const auto& e : list.list) known = known || same_folder(folder, e.root);
    if (known) throw Error("That folder is already one of your vaults.");
    // With the main vault in "/data/main", the folder "/data" is refused.
    if (folder_inside(*home, folder)) throw Error("That folder holds your main vault. Choose another one.");

    // Asked before the folder is opened, because opening prepares a new vault and every folder
    // would then look adopted.
    const bool adopted = core::path_exists(vault_db_path(folder));
    // Adding only proves the folder opens as an extra vault (and prepares a new one).
    vault_open_folder(folder, std::nullopt, vault).reset();

    // The entry is made only after the open succeeded, so a folder that fails to open does not
    // enter the list.
    VaultEntry entry{core::new_id(), wanted, folder, static_cast<std::int64_t>(core::now_secs()), std::nullopt};
    list.list.push_back(entry);
    vault_list_write(vault, db, list);
    OJson out;
    out["entry"] = entry_json(entry);
    out["adopted"] = adopted;
    return out;
}

}  // namespace ovik::library
