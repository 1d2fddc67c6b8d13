#include "account/commands.hpp"
#include "app/app.hpp"
#include "app/bug_proof.hpp"
#include "app/clipboard_history.hpp"
#include "app/cli.hpp"
#include "app/debupdate.hpp"
#include "app/close_guard.hpp"
#include "app/popout.hpp"
#include "app/notify_clickthrough.hpp"
#include "app/tray_icon.hpp"
#include "app/tray_options.hpp"
#include "app/external_open.hpp"
#include "app/install_access.hpp"
#include "app/installs.hpp"
#include "db/db_compact.hpp"
#include "models/disk_space.hpp"
#include "backup/commands.hpp"
#include "db/commands.hpp"
#include "extensions/commands.hpp"
#include "extract/commands.hpp"
#include "discord/commands.hpp"
#include "ipc/command_table.hpp"
#include "library/commands.hpp"
#include "media/commands.hpp"
#include "models/commands.hpp"
#include "multiplayer/commands.hpp"
#include "platform/commands.hpp"
#include "remote/commands.hpp"
#include "storage/commands.hpp"
#include "sync/commands/commands.hpp"
#include "sync/ledger/ledger_mark.hpp"
#include "vault/commands.hpp"
#include "voice/commands.hpp"

namespace ovik::app {
namespace {

// The rebuild measures free space through the model downloads' query.
nlohmann::ordered_json db_compact(db::Db& db) {
    const auto r = db::db_compact(db, [](const std::filesystem::path& p) { return models::disk_free_bytes(p); });
    return {{"before", r.before}, {"after", r.after}};
}

// The repair's prompt ends with the program.
nlohmann::ordered_json install_access_fix_command(core::Runtime& rt, ipc::Window window) {
    return install_access_fix(std::move(window), rt.stop_token());
}

void register_upkeep_commands(ipc::CommandTable& table) {
    table.async("bug_report_solve", bug_report_solve, {"challenge", "bits"});
    table.sync("install_copies", install_copies);
    table.sync("update_checks_disabled", update_checks_disabled);
    table.sync("is_appimage", is_appimage);
    table.sync("is_nix_store", is_nix_store);
    table.sync("can_install_deb", can_install_deb);
    table.async("install_deb_update", install_deb_update, {"url"});
    table.async("play_update_available", play_update_available);
    table.sync("install_access", install_access);
    table.async("install_access_fix", install_access_fix_command);
    table.async("db_compact", db_compact);
    table.async("clipboard_history_list", clipboard_history_list);
}

}  // namespace

// Each folder registers its own bodies; this is the one list of folders.
void register_all_commands(ipc::CommandTable& table) {
    platform::register_commands(table);
    models::register_commands(table);
    models::register_fetch_commands(table);
    models::register_local_commands(table);
    models::register_local_api_commands(table);
    db::register_commands(table);
    library::register_commands(table);
    vault::register_commands(table);
    media::register_commands(table);
    storage::register_commands(table);
    storage::register_vode_commands(table);
    storage::register_lore_commands(table);
    storage::register_file_commands(table);
    extract::register_commands(table);
    multiplayer::register_commands(table);
    extensions::register_commands(table);
    voice::register_commands(table);
    account::register_commands(table);
    table.sync("take_external_opens", take_external_opens);
    table.sync("cli_launch_take", cli_launch_take);
    table.sync("cli_report", cli_report, {"line"});
    table.sync("close_after_flush", close_after_flush);
    table.async("popout_open", popout_open, {"label", "query", "title"});
    table.sync("tray_options_get", tray_options_get);
    table.sync("tray_options_set", tray_options_set, {"closeToTray", "startHidden", "autostart"});
    table.sync("window_show_from_tray", window_show_from_tray);
    table.sync("window_hide_to_tray", window_hide_to_tray);
    table.sync("tray_set_state", tray_set_state, {"tooltip", "labels"});
    table.sync("notify_clickthrough", notify_clickthrough, {"title", "body", "cardId", "vodeId"});
    discord::register_commands(table);
    backup::register_commands(table, [](vault::Vault& vault, db::Db& db) { return sync::ledger_after_restore(vault, db); });
    register_upkeep_commands(table);
    remote::register_commands(table);
    sync::register_commands(table);
}

}  // namespace ovik::app
