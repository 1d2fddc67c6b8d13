/*
 * Changes which vault the running program works on, and opens vaults beside the current one. A
 * switch opens the new connection first, records the choice in the list, and only then exchanges
 * the database, image paths and registry entry. The registry's open entry is empty while the main
 * vault is in use, and the other functions rely on that.
 */
#include "library/vaults/vault_switch.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/path_facts.hpp"
#include "db/open.hpp"
#include "library/open.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults_startup.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

// A failing query also answers false, so callers cannot tell an error from a missing row.
bool has_row(db::Connection& conn, const char* sql, const char* value) {
    try {
        auto stmt = conn.prepare(sql);
        stmt.bind(1, value);
        return stmt.step();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string missing_folder_text(const std::string& name, const std::string& root) {
    return fmt::format("The folder for \"{}\" isn't there: {}", name, root);
}

// A null or empty id selects the main vault. The claim on the job is held until the function
// returns, so it covers the whole switch.
void vault_switch(const SwitchStates& s, std::optional<std::string> id) {
    const auto claim = s.job.take();
    s.hooks.switch_begins.run();
    if (id && id->empty()) id.reset();
    const auto home = s.registry.get().home_root;
    if (!home) throw Error("the vault is not open");

    // Held from the read to the write of the list, so that a change made under the same lock in
    // between is not overwritten. It is released before the hooks and the swap.
    auto serial = vault_list_lock(s.registry);
    VaultList list = vault_list_read(s.vault, s.db);
    std::unique_ptr<db::Connection> conn;
    std::string folder;
    std::optional<vault::OpenVault> open;
    if (!id) {
        // Opening comes before any change to the list: if it throws, the stored active vault stays
        // as it was.
        conn = open_database(vault_db_path(*home), s.vault, [] {});
        folder = *home;
    } else {
        const VaultEntry* entry = list.find(*id);
        if (!entry) throw Error("That vault is gone.");
        if (!core::path_exists(vault_db_path(entry->root))) throw Error(missing_folder_text(entry->name, entry->root));
        conn = vault_open_folder(entry->root, vault_db_path(*home), s.vault);
        folder = entry->root;
        open = vault::OpenVault{entry->id, entry->root};
    }

    // Through the connection still open: either way it lands in the main vault's settings.
    list.active = id;
    vault_list_write(s.vault, s.db, list);
    serial.unlock();

    s.hooks.switch_leaves.run();
    // Runs on the new connection before the swap, so a move left half done out of this vault is
    // settled before the rest of the program sees its cards.
    vault_move_recover(*conn, s.vault, folder);
    db_swap(s.db, s.root, s.images, std::move(conn), folder);
    // The main vault's picture path is set only while another vault is open; in the main vault it
    // is cleared.
    s.images.set_home(open ? std::optional(vault_images_path(*home)) : std::nullopt);
    s.registry.update([&](vault::VaultRegistryState& r) { r.open = open; });
    s.hooks.vault_changed.run();
    if (s.start_backfill) s.start_backfill();
}

// Names the schema that holds the settings table. A connection with its own settings gives "main";
// one without them but with a database attached as "home" gives "home"; with neither, the answer
// falls back to "main".
std::string home_attached(db::Connection& conn) {
    if (has_row(conn, "SELECT 1 FROM main.sqlite_master WHERE type='table' AND name=?1", "settings")) return "main";
    if (has_row(conn, "SELECT 1 FROM pragma_database_list WHERE name=?1", "home")) return "home";
    return "main";
}

OtherVaults vaults_open_others(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry) {
    const VaultList list = vault_list_read(vault, db);
    const auto open = registry.get().open;
    OtherVaults out;
    for (const auto& e : list.list) {
        if (open && open->id == e.id) continue;
        if (!core::path_exists(vault_db_path(e.root))) {
            out.skipped.push_back(fmt::format("vault {}: its folder isn't there ({})", e.name, e.root));
            continue;
        }
        // One vault that fails to open is reported in skipped, and the loop goes on with the rest.
        try {
            out.opened.push_back({e.name, e.root, vault_open_folder(e.root, std::nullopt, vault)});
        } catch (const std::exception& err) {
            out.skipped.push_back(fmt::format("vault {}: {}", e.name, error_text(err)));
        }
    }
    return out;
}

std::unique_ptr<db::Connection> main_vault_db_open(vault::Vault& vault, vault::VaultRegistry& registry) {
    // Null means the main vault is already the open one, so no second connection is made.
    if (!registry.get().open) return nullptr;
    return open_database(home_db_path(registry), vault, [] {});
}

}  // namespace ovik::library
