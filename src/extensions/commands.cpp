// The page's extension package, loading, backup and registry commands: each decodes its
// arguments, takes its state and calls the operation that decides everything.
#include "extensions/commands.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_state.hpp"
#include "extensions/fetch_url.hpp"
#include "extensions/install.hpp"
#include "extensions/load.hpp"
#include "extensions/net_broker.hpp"
#include "extensions/net_rules.hpp"
#include "extensions/registry/client.hpp"
#include "extensions/registry/refresh.hpp"
#include "extensions/registry/release_install.hpp"
#include "extensions/settings_values.hpp"
#include "extensions/storage.hpp"
#include "extensions/storage_transfer.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::extensions {
namespace {

using OJson = nlohmann::ordered_json;

// Builds the context for install, backup_restore and reg_install in one place, since the braces
// below fill it by position. Of the extension state only `installs` goes in, and the vault
// registry goes in by address.
StoreContext store_of(db::DataRoot& root, vault::Vault& vault, db::Db& db, ExtState& ext,
                      vault::VaultRegistry& vaults) {
    return {root, vault, db, ext.installs, &vaults};
}

OJson list(db::Db& db) {
    // Starts as an array so that a page with no extensions gets [] and not null.
    auto out = OJson::array();
    for (const auto& info : ext_list_rows(db)) out.push_back(ext_info_json(info));
    return out;
}

// A page-named package path: one the user chose in a dialog, or one this program downloaded.
std::string package_path(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, const std::string& path,
                         bool folder) {
    // Both sides are resolved before they are compared; otherwise a downloads folder reached
    // through a link would not match, and a link inside it could point elsewhere. A path or folder
    // that cannot be resolved falls through to the grants. Note the argument order: the path
    // first, then the folder, the reverse of path_within in dev_folder.hpp.
    if (auto real = storage::canonical_path(path))
        if (auto downloads = storage::canonical_path(ext_downloads_dir().string());
            downloads && storage::path_within(*real, *downloads))
            return *real;
    // The grants are loaded before they are asked, and `folder` chooses which kind of grant is
    // needed.
    grants.load(db, vault);
    return folder ? grants.granted_folder(path) : grants.readable(path);
}

OJson inspect(storage::FileGrants& grants, vault::Vault& vault, db::Db& db, std::string path) {
    // The false asks for a file grant, as a package is one file and not a folder.
    return ext_inspect_json(ext_inspect_checks(vault, db, package_path(grants, db, vault, path, false)));
}

OJson install(storage::FileGrants& grants, db::DataRoot& root, vault::Vault& vault, db::Db& db,
              ExtState& ext, vault::VaultRegistry& vaults, std::string path,
              std::string sha256) {
    // What goes on to the installer is the path package_path returned, not the text the page sent,
    // so the path that was checked is the one installed from.
    const std::string real = package_path(grants, db, vault, path, false);
    return ext_info_json(ext_install_package(store_of(root, vault, db, ext, vaults), real, sha256));
}

// A developer extension is an unpacked directory, so the grant asked for is that of a folder. The
// question comes before the folder is added.
OJson dev_add(storage::FileGrants& grants, vault::Vault& vault, db::Db& db, std::string path) {
    package_path(grants, db, vault, path, true);
    return ext_info_json(ext_dev_folder_add(vault, db, path));
}

void remove(db::Db& db, std::string id, bool keep_data) { ext_uninstall(db, id, keep_data); }

void running(ExtState& ext, bool on) { ext_running_mark(ext.launch, on); }

OJson launch_state(ExtState& ext) { return ext_launch_state_json(ext.launch); }

OJson load(ExtState& ext, vault::Vault& vault, db::Db& db, std::string id) { return ext_package_load(ext, vault, db, id); }

std::string asset(ExtState& ext, vault::Vault& vault, db::Db& db, std::string id, std::string name) {
    return ext_asset_read(ext, vault, db, id, name);
}

// Every listed package is in memory at once, first as bytes and then as base64, which takes four
// characters for three bytes. The cost therefore grows with the total size of the installed
// packages.
OJson backup_list(vault::Vault& vault, db::Db& db) { return ext_backup_listing(ext_backup_entries(vault, db)); }

OJson backup_restore(db::DataRoot& root, vault::Vault& vault, db::Db& db, ExtState& ext,
                     vault::VaultRegistry& vaults, std::string qelext, std::optional<std::string> attestation) {
    // The keys are read anew for each restore, from the vault and database along with the built-in
    // ones, so nothing here holds an older set.
    const auto keys = registry_keys_read(vault, db, ext.builtin_keys);
    return ext_info_json(
        ext_backup_restore_one(store_of(root, vault, db, ext, vaults), keys, qelext, attestation));
}

// Shared by the four registry commands that need more than the HTTP engine and the registry:
// prepare, install, updates and refresh. The list, detail and icon commands pass those two
// directly.
RegistryContext reg_of(core::Runtime& rt, core::HttpEngine& http, Registry& reg, ExtState& ext, db::Db& db,
                       vault::Vault& vault) {
    return {rt, http, reg, ext, db, vault};
}

// Not a coroutine itself: it returns the operation's task as it is, and its own parameters are
// gone once it returns. Text is therefore moved on, and nothing in the task may refer back to `q`.
// The other commands here that return a task and take text work the same way.
core::Task<OJson> reg_list(core::HttpEngine& http, Registry& reg, std::string q, std::uint32_t page) {
    return ext_reg_list(http, reg, std::move(q), page);
}

core::Task<OJson> reg_detail(core::HttpEngine& http, Registry& reg, std::string id) {
    return ext_reg_detail(http, reg, std::move(id));
}

core::Task<std::optional<std::string>> reg_icon(core::HttpEngine& http, Registry& reg, std::string id,
                                                std::string version) {
    return ext_reg_icon(http, reg, std::move(id), std::move(version));
}

core::Task<OJson> reg_prepare(core::Runtime& rt, core::HttpEngine& http, Registry& reg, ExtState& ext, db::Db& db,
                              vault::Vault& vault, std::string id, std::string version) {
    return ext_reg_prepare(reg_of(rt, http, reg, ext, db, vault), std::move(id), std::move(version));
}

// The page names the release by its hash alone; id and version are arguments of reg_prepare, not
// of this command.
core::Task<OJson> reg_install(core::Runtime& rt, core::HttpEngine& http, Registry& reg, ExtState& ext,
                              ipc::EventSink& events, db::DataRoot& root, vault::Vault& vault, db::Db& db,
                              vault::VaultRegistry& vaults, std::string sha256) {
    return ext_reg_install_release(reg_of(rt, http, reg, ext, db, vault), store_of(root, vault, db, ext, vaults),
                                   events, std::move(sha256));
}

core::Task<OJson> reg_updates(core::Runtime& rt, core::HttpEngine& http, Registry& reg, ExtState& ext, db::Db& db,
                              vault::Vault& vault) {
    return ext_reg_updates(reg_of(rt, http, reg, ext, db, vault));
}

core::Task<OJson> reg_refresh_now(core::Runtime& rt, core::HttpEngine& http, Registry& reg, ExtState& ext,
                                  ipc::EventSink& events, db::Db& db, vault::Vault& vault) {
    return ext_reg_refresh(reg_of(rt, http, reg, ext, db, vault), events);
}

OJson reg_status(ExtState& ext, Registry& reg, vault::Vault& vault, db::Db& db) {
    return ext_reg_status(ext, reg, vault, db);
}

// Each argument is optional and passed on unset, so ext_reg_set can tell a switch the page did not
// mention from one it turned off.
void reg_set(ipc::EventSink& events, db::Db& db, std::optional<std::string> id, std::optional<bool> check_updates,
             std::optional<bool> keep_running) {
    ext_reg_set(events, db, id, check_updates, keep_running);
}

core::Task<std::string> fetch_url(core::HttpEngine& http, vault::Vault& vault, db::Db& db, std::string url) {
    return ext_fetch_url(http, vault, db, std::move(url));
}

}  // namespace

// Binds the page's command names to the handlers. The braces name only the arguments that come
// from the page, in the order of the handler's last parameters; state such as the database or the
// vault is not listed. Order matters: swapping "path" and "sha256" would still compile, as both
// are strings. A trailing "?" marks an argument whose parameter is optional.
void register_commands(ipc::CommandTable& t) {
    t.sync("ext_list", list);
    // A handler above that returns a task is registered with async, but plain functions such as
    // this one appear under both kinds.
    t.async("ext_inspect", inspect, {"path"});
    t.async("ext_install", install, {"path", "sha256"});
    t.async("ext_dev_add", dev_add, {"path"});
    // These names are the page's spelling, so "keepData" fills keep_data; changing one here means
    // changing the page's call too.
    t.sync("ext_remove", remove, {"id", "keepData"});
    t.sync("ext_running", running, {"on"});
    t.sync("ext_launch_state", launch_state);
    t.async("ext_load", load, {"id"});
    t.async("ext_asset", asset, {"id", "name"});
    t.async("ext_backup_list", backup_list);
    // Leaving out the attestation makes the restore treat the package as a plain file, which then
    // needs the any-source setting.
    t.async("ext_backup_restore", backup_restore, {"qelext", "attestation?"});
    t.async("ext_reg_list", reg_list, {"q", "page"});
    t.async("ext_reg_detail", reg_detail, {"id"});
    t.async("ext_reg_icon", reg_icon, {"id", "version"});
    t.async("ext_reg_prepare", reg_prepare, {"id", "version"});
    t.async("ext_reg_install", reg_install, {"sha256"});
    t.async("ext_reg_updates", reg_updates);
    t.async("ext_reg_refresh", reg_refresh_now);
    t.sync("ext_reg_status", reg_status);
    t.sync("ext_reg_set", reg_set, {"id?", "checkUpdates?", "keepRunning?"});
    t.async("ext_fetch_url", fetch_url, {"url"});
    // From here on the storage, settings and network operations are registered directly, without a
    // wrapper above. A change to their parameter order must be matched in these lists.
    t.async("ext_storage_get", storage_get, {"id", "key", "scope?"});
    t.async("ext_storage_set", storage_set, {"id", "key", "value", "scope?"});
    t.async("ext_storage_delete", storage_delete, {"id", "key", "scope?"});
    t.async("ext_storage_keys", storage_keys, {"id", "scope?", "prefix?", "after?", "limit?"});
    t.async("ext_storage_get_many", storage_get_many, {"id", "keys", "scope?"});
    t.async("ext_storage_set_many", storage_set_many, {"id", "entries", "scope?"});
    t.async("ext_storage_clear", storage_clear, {"id"});
    t.async("ext_storage_usage", storage_usage_of, {"id"});
    t.async("ext_storage_export", storage_export);
    t.async("ext_storage_import", storage_import, {"dumps"});
    t.async("ext_storage_copy_vode", storage_copy_vode, {"from", "to"});
    t.async("ext_settings_get", settings_get, {"id"});
    t.async("ext_settings_save", settings_save, {"id", "values"});
    t.sync("ext_net_rules", net_rules, {"id"});
    t.sync("ext_net_set_level", net_set_level, {"id", "level?"});
    // `on` has no "?", so the page must state whether it allows or withdraws.
    t.sync("ext_net_allow", net_allow, {"id", "scope", "host", "on"});
    t.sync("ext_net_local", net_local, {"id", "host", "port", "on"});
    t.async("ext_net_request", net_request, {"id", "vodeId", "scopes", "userStarted", "request"});
    t.async("ext_net_answer", net_answer, {"id", "planId", "answer"});
}

}  // namespace ovik::extensions
